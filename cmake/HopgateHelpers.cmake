# Small helpers that declare the project's targets. Every layer, test and tool is
# declared through them, so that flags and include rules live in one place.

set(HOPGATE_VIEW_DIR ${CMAKE_BINARY_DIR}/layer-view)

# Warnings and sanitizer flags for every target of the tree.
function(hopgate_configure_flags)
  add_compile_options(-Wall -Wextra -Wpedantic)
  if(HOPGATE_WERROR)
    add_compile_options(-Werror)
  endif()
  if(HOPGATE_SANITIZE STREQUAL "address")
    set(san -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  elseif(HOPGATE_SANITIZE STREQUAL "thread")
    set(san -fsanitize=thread -fno-omit-frame-pointer)
  elseif(HOPGATE_SANITIZE STREQUAL "fuzzer")
    set(san -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
            -fno-omit-frame-pointer)
  elseif(NOT HOPGATE_SANITIZE STREQUAL "")
    message(FATAL_ERROR "Unknown HOPGATE_SANITIZE value '${HOPGATE_SANITIZE}'")
  endif()
  if(san)
    add_compile_options(${san})
    add_link_options(${san})
  endif()
  # Hardening, as Debian builds its packages: a position-independent
  # executable, a stack protector, the relocations made read-only before the
  # program runs, and checked string and memory functions where the compiler
  # optimises (they need it) and no sanitizer replaces them.
  add_compile_options(-fPIE -fstack-protector-strong)
  add_link_options(-pie -Wl,-z,relro -Wl,-z,now)
  if(NOT HOPGATE_SANITIZE)
    add_compile_options($<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE>
                        $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
  endif()
endfunction()

# hopgate_add_layer(<name> [DEPS <layer>...])
#
# Declares the static library hopgate_<name> from src/<name>/*.cpp. Its include
# root is a generated folder that holds links to src/<name> and to the folders
# of the layers below it, and to nothing else: "#include "tcp/IdBuffer.hpp"" works
# from http/ but not from stack/.
function(hopgate_add_layer name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  set(closure ${name})
  foreach(dep IN LISTS ARG_DEPS)
    get_property(dep_closure GLOBAL PROPERTY HOPGATE_LAYER_CLOSURE_${dep})
    list(APPEND closure ${dep_closure})
  endforeach()
  list(REMOVE_DUPLICATES closure)
  set_property(GLOBAL PROPERTY HOPGATE_LAYER_CLOSURE_${name} ${closure})

  set(view ${HOPGATE_VIEW_DIR}/${name})
  file(MAKE_DIRECTORY ${view})
  foreach(layer IN LISTS closure)
    if(NOT EXISTS ${view}/${layer})
      file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${layer} ${view}/${layer} SYMBOLIC)
    endif()
  endforeach()

  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/*.cpp)
  set(target hopgate_${name})
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${view})
    target_link_libraries(${target} PUBLIC Threads::Threads)
    foreach(dep IN LISTS ARG_DEPS)
      target_link_libraries(${target} PUBLIC hopgate_${dep})
    endforeach()
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${view})
    target_link_libraries(${target} INTERFACE Threads::Threads)
    foreach(dep IN LISTS ARG_DEPS)
      target_link_libraries(${target} INTERFACE hopgate_${dep})
    endforeach()
  endif()
endfunction()

# hopgate_add_tests(<layer>)
#
# One GoogleTest executable per tests/<layer>/*Test.cpp, linked to the layer
# and the recording fakes; every test case becomes a ctest test with a timeout.
function(hopgate_add_tests layer)
  file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${layer}/*Test.cpp)
  foreach(source IN LISTS test_sources)
    get_filename_component(stem ${source} NAME_WE)
    set(target ${layer}_${stem})
    add_executable(${target} ${source})
    target_link_libraries(${target} PRIVATE hopgate_${layer} hopgate_fakes GTest::gtest_main
                                            GTest::gmock)
    target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
    gtest_discover_tests(${target}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 120 LABELS ${layer})
  endforeach()
endfunction()
