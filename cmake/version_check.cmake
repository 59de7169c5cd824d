# vesk_check_stated_versions(): fails the configuration when the public header's
# four version macros or the Python package's __version__ differ from
# PROJECT_VERSION. Both are read by people and programs that never run CMake,
# so they hold the number as text rather than being generated.
function(vesk_check_stated_versions)
  set(header ${PROJECT_SOURCE_DIR}/native/include/vesk_native.h)
  set(expected MAJOR ${PROJECT_VERSION_MAJOR} MINOR ${PROJECT_VERSION_MINOR} PATCH ${PROJECT_VERSION_PATCH}
               STRING "\"${PROJECT_VERSION}\"")
  file(STRINGS ${header} lines REGEX "^#define VESK_NATIVE_VERSION_")
  while(expected)
    list(POP_FRONT expected part value)
    set(found "")
    foreach(line IN LISTS lines)
      if(line MATCHES "^#define VESK_NATIVE_VERSION_${part} +(.+)$")
        string(STRIP "${CMAKE_MATCH_1}" found)
      endif()
    endforeach()
    if(NOT found STREQUAL value)
      message(FATAL_ERROR "vesk_native.h: VESK_NATIVE_VERSION_${part} is '${found}', "
                          "but the project's version ${PROJECT_VERSION} makes it ${value}")
    endif()
  endwhile()

  set(module ${PROJECT_SOURCE_DIR}/python/vesk_native/_version.py)
  file(STRINGS ${module} line REGEX "^__version__ = ")
  if(NOT line STREQUAL "__version__ = \"${PROJECT_VERSION}\"")
    message(FATAL_ERROR "python/vesk_native/_version.py states '${line}', the project ${PROJECT_VERSION}")
  endif()
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${header} ${module})
endfunction()
