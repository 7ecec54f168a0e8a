# Helpers that let each module, tool and test folder describe itself,
# so adding a folder never needs an edit of the top-level files.

# Adds every direct subfolder of DIR that has a CMakeLists.txt, in name order.
function(qor_add_subdirectories dir)
  file(GLOB children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}/${dir} ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/${child}/CMakeLists.txt)
      add_subdirectory(${dir}/${child})
    endif()
  endforeach()
endfunction()

# qor_module(NAME [SOURCES ...] DEPS ...)
# Without SOURCES every .cpp file of the folder (and of its "win" subfolder
# only on Windows) is taken; a folder without sources adds nothing.
# One module of the application library: an object library whose include
# path and links are only what it declares, so a header of a higher layer
# (a widget below ui/, say) fails the build. Its objects go into `app`.
function(qor_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT M_SOURCES)
    file(GLOB M_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    if(WIN32)
      file(GLOB win_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/win/*.cpp)
      list(APPEND M_SOURCES ${win_sources})
    endif()
  endif()
  if(NOT M_SOURCES)
    return()
  endif()
  add_library(app_${name} OBJECT ${M_SOURCES})
  target_include_directories(app_${name} PUBLIC ${PROJECT_SOURCE_DIR}/app)
  target_link_libraries(app_${name} PUBLIC ${M_DEPS})
  target_compile_definitions(app_${name} PRIVATE QOR_APP_BUILD)
  set_property(GLOBAL APPEND PROPERTY QOR_APP_MODULES app_${name})
  foreach(dep IN LISTS M_DEPS)
    if(NOT dep MATCHES "^app_")
      set_property(GLOBAL APPEND PROPERTY QOR_APP_EXTERNAL_DEPS ${dep})
    endif()
  endforeach()
endfunction()

# qor_test(NAME LABEL SOURCES ... [LIBS ...] [GUI])
# A GoogleTest executable run by CTest under one label.
function(qor_test name)
  cmake_parse_arguments(T "" "LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE qor_test_main ${T_LIBS})
  add_test(NAME ${name} COMMAND ${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;QOR_BIN_DIR=${CMAKE_BINARY_DIR}/bin;QOR_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
