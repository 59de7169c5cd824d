# Every place that states the version agrees with the project's: the header's
# macros, the shared object's file name and soname or the DLL's version
# resource, the Python package's __version__ and `vesk --version`.
if(Python3_Interpreter_FOUND)
  set(vesk_emulator)
  foreach(runner IN LISTS CMAKE_CROSSCOMPILING_EMULATOR)
    list(APPEND vesk_emulator --emulator ${runner})
  endforeach()
  add_test(NAME vesk_versions_agree
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tests/python/version_agreement.py
            --project ${PROJECT_VERSION} --soversion ${VESK_SOVERSION}
            --header ${PROJECT_SOURCE_DIR}/native/include/vesk_native.h
            --library $<TARGET_FILE:vesk_native>
            --package ${PROJECT_SOURCE_DIR}/python
            --vesk $<TARGET_FILE:vesk> ${vesk_emulator})
  # Run by the host, never under the emulator.
  set_tests_properties(vesk_versions_agree PROPERTIES TIMEOUT 60 LABELS native)
endif()
