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
# One module of the application library: a static library whose include
# root holds only the module itself and the modules below it that it
# declares (directly or through them), so a header of a higher layer (a
# widget below ui/, say) fails the build. A module's tests link it alone;
# the shared library `app` takes all of them whole.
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
  set(seen ${name})
  foreach(dep IN LISTS M_DEPS)
    if(dep MATCHES "^app_(.+)$")
      get_property(below GLOBAL PROPERTY QOR_MODULE_SEES_${CMAKE_MATCH_1})
      list(APPEND seen ${CMAKE_MATCH_1} ${below})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES seen)
  set_property(GLOBAL PROPERTY QOR_MODULE_SEES_${name} ${seen})
  qor_module_include_root(${name} root ${seen})

  add_library(app_${name} STATIC ${M_SOURCES})
  target_include_directories(app_${name} PUBLIC ${root})
  target_link_libraries(app_${name} PUBLIC ${M_DEPS})
  # A test that links a module directly has its classes in the same binary,
  # so nothing is imported from the DLL (app_api.h).
  target_compile_definitions(app_${name} PUBLIC QOR_APP_BUILD)
  set_property(GLOBAL APPEND PROPERTY QOR_APP_MODULES app_${name})
  foreach(dep IN LISTS M_DEPS)
    if(NOT dep MATCHES "^app_")
      set_property(GLOBAL APPEND PROPERTY QOR_APP_EXTERNAL_DEPS ${dep})
    endif()
  endforeach()
endfunction()

# A folder of links to the source folders of MODULES, so that includes keep
# the form "core/sync_models.h" while a module outside the list is not found.
function(qor_module_include_root name out)
  set(root ${CMAKE_BINARY_DIR}/module_roots/${name})
  file(MAKE_DIRECTORY ${root})
  # Links only, never a recursive removal: that would reach the sources.
  file(GLOB present RELATIVE ${root} ${root}/*)
  foreach(link IN LISTS present)
    if(IS_SYMLINK ${root}/${link} AND NOT link IN_LIST ARGN)
      file(REMOVE ${root}/${link})
    endif()
  endforeach()
  foreach(module IN LISTS ARGN)
    if(NOT IS_SYMLINK ${root}/${module})
      file(CREATE_LINK ${PROJECT_SOURCE_DIR}/app/${module} ${root}/${module} SYMBOLIC)
    endif()
  endforeach()
  set(${out} ${root} PARENT_SCOPE)
endfunction()

# qor_test(NAME LABEL SOURCES ... [MODULE m] [LIBS ...] [TIMEOUT s])
# A GoogleTest executable run by CTest under one label. MODULE is the one
# module of the application library it links (with what that module stands
# on); its main makes the smallest application object that module needs.
function(qor_test name)
  cmake_parse_arguments(T "" "LABEL;TIMEOUT;MODULE" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  if(T_MODULE STREQUAL "ui")
    set(main qor_test_main_widgets)
  elseif(T_MODULE MATCHES "^(runner|page)$")
    set(main qor_test_main_gui)
  else()
    set(main qor_test_main_core)
  endif()
  target_link_libraries(${name} PRIVATE ${main} ${T_LIBS})
  if(T_MODULE)
    target_link_libraries(${name} PRIVATE app_${T_MODULE})
  endif()
  add_test(NAME ${name} COMMAND ${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;QOR_BIN_DIR=${CMAKE_BINARY_DIR}/bin;QOR_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
