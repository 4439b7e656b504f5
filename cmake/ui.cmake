# The front end: the reactive UI layer, components, screens and start-up
# (library corvane_ui) and the program itself (corvane).
set(CORVANE_GENERATED ${CMAKE_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${CORVANE_GENERATED})

set(CORVANE_STYLE_CSS ${CMAKE_SOURCE_DIR}/src/main/style.css)
if(NOT EXISTS ${CORVANE_STYLE_CSS})
  file(WRITE ${CORVANE_STYLE_CSS} "/* The stylesheet of every window. */\n")
endif()

function(corvane_embed input name)
  set(out ${CORVANE_GENERATED}/embedded_${name}.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DIN=${input} -DOUT=${out} -DNAME=${name} ${ARGN}
            -P ${CMAKE_SOURCE_DIR}/cmake/embed.cmake
    DEPENDS ${input} ${CMAKE_SOURCE_DIR}/cmake/embed.cmake
    COMMENT "Embedding ${input}"
    VERBATIM)
  set(CORVANE_EMBEDDED ${CORVANE_EMBEDDED} ${out} PARENT_SCOPE)
endfunction()
set(CORVANE_EMBEDDED)
corvane_embed(${CMAKE_SOURCE_DIR}/src/ui/page.js page_js)
corvane_embed(${CORVANE_STYLE_CSS} style_css -DTEMPLATE_SAFE=ON)
# The diff view's two colour themes, registered with the highlighter at load.
corvane_embed(${CMAKE_SOURCE_DIR}/src/components/themes/InspiredGitHub.theme theme_light)
corvane_embed(${CMAKE_SOURCE_DIR}/src/components/themes/base16-ocean.dark.theme theme_dark)

file(GLOB_RECURSE CORVANE_UI_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/src/ui/*.cpp
  ${CMAKE_SOURCE_DIR}/src/components/*.cpp
  ${CMAKE_SOURCE_DIR}/src/screens/*.cpp
  ${CMAKE_SOURCE_DIR}/src/main/*.cpp)
list(REMOVE_ITEM CORVANE_UI_SOURCES ${CMAKE_SOURCE_DIR}/src/main/main.cpp
  ${CMAKE_SOURCE_DIR}/src/ui/testing.cpp)

add_library(corvane_ui STATIC ${CORVANE_UI_SOURCES} ${CORVANE_EMBEDDED})
target_include_directories(corvane_ui PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(corvane_ui PUBLIC corvane_core PkgConfig::GTK PkgConfig::WEBKIT)
target_compile_definitions(corvane_ui PUBLIC CORVANE_VERSION="${PROJECT_VERSION}")
# The syntax highlighter (Qt Core/Gui underneath, no Qt event loop). Only the
# UI library links it; services never see Qt.
find_package(KF5SyntaxHighlighting REQUIRED)
target_link_libraries(corvane_ui PRIVATE KF5::SyntaxHighlighting)
# Qt's `signals`/`slots` macros would clash with GLib's headers.
target_compile_definitions(corvane_ui PRIVATE QT_NO_KEYWORDS)

# The headless harness mounts components without WebKit; only tests and
# benchmarks link it, never the program.
add_library(corvane_ui_testing STATIC ${CMAKE_SOURCE_DIR}/src/ui/testing.cpp)
target_link_libraries(corvane_ui_testing PUBLIC corvane_ui)

if(EXISTS ${CMAKE_SOURCE_DIR}/src/main/main.cpp)
  add_executable(corvane ${CMAKE_SOURCE_DIR}/src/main/main.cpp)
  target_link_libraries(corvane PRIVATE corvane_ui)
endif()

# The start-up floor: a bare web view on the same kind of page, for comparing
# the program's time to first paint against.
if(CORVANE_BUILD_BENCH)
  add_executable(startup_floor ${CMAKE_SOURCE_DIR}/bench/startup_floor.cpp)
  target_link_libraries(startup_floor PRIVATE PkgConfig::GTK PkgConfig::WEBKIT)
endif()

# A small program on the UI layer that the automation test drives; it sits
# beside the test executables.
if(CORVANE_BUILD_TESTS)
  add_executable(ui_automation_app ${CMAKE_SOURCE_DIR}/tests/ui/automation_app.cpp)
  target_link_libraries(ui_automation_app PRIVATE corvane_ui)
  set_target_properties(ui_automation_app PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
endif()
