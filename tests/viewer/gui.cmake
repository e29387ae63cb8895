# Viewer tests that need an X server. Each runs under its own Xvfb (xvfb_test.sh) and carries
# the label viewer_gui.
set(VIEWER_XVFB ${CMAKE_CURRENT_SOURCE_DIR}/xvfb_test.sh)

# The X server of these tests keeps its state when its last client leaves: it never resets.
add_test(NAME viewer_gui_x_no_reset COMMAND ${VIEWER_XVFB} bash ${CMAKE_CURRENT_SOURCE_DIR}/x_no_reset.sh)
set_tests_properties(viewer_gui_x_no_reset PROPERTIES LABELS viewer_gui TIMEOUT 120)

# The tick, start-up placement and drawing, with real windows.
add_executable(viewer_gui_tick ${CMAKE_CURRENT_SOURCE_DIR}/gui_tick.cpp)
target_link_libraries(viewer_gui_tick PRIVATE tarnel_core GTest::gtest_main quillon_test_util)
# Run from a copy: start-up reads and the finish writes the view parameters beside the program.
add_test(NAME viewer_gui_tick COMMAND ${VIEWER_XVFB} --copy $<TARGET_FILE:viewer_gui_tick>)
set_tests_properties(viewer_gui_tick PROPERTIES
  ENVIRONMENT "${QUILLON_TEST_ENV}" LABELS viewer_gui TIMEOUT 600)

# The built Tarnel: windows on screen, a screenshot kept under the build folder, the close.
add_executable(viewer_send_close ${CMAKE_CURRENT_SOURCE_DIR}/send_close.c)
target_link_libraries(viewer_send_close PRIVATE X11)
add_executable(viewer_window_log ${CMAKE_CURRENT_SOURCE_DIR}/window_log.c)
target_link_libraries(viewer_window_log PRIVATE X11)
add_test(NAME viewer_gui_window
  COMMAND ${VIEWER_XVFB} bash ${CMAKE_CURRENT_SOURCE_DIR}/gui_window.sh
          $<TARGET_FILE:Tarnel> $<TARGET_FILE:viewer_send_close>
          ${CMAKE_CURRENT_BINARY_DIR}/artefacts $<TARGET_FILE:viewer_window_log>)
set_tests_properties(viewer_gui_window PROPERTIES
  ENVIRONMENT "${QUILLON_TEST_ENV}" LABELS viewer_gui TIMEOUT 600)

# The progress window around a rasterizer run.
add_executable(viewer_gui_progress ${CMAKE_CURRENT_SOURCE_DIR}/gui_progress.cpp)
target_link_libraries(viewer_gui_progress PRIVATE tarnel_core GTest::gtest_main quillon_test_util)
add_test(NAME viewer_gui_progress COMMAND ${VIEWER_XVFB} $<TARGET_FILE:viewer_gui_progress>)
set_tests_properties(viewer_gui_progress PROPERTIES
  ENVIRONMENT "${QUILLON_TEST_ENV}" LABELS viewer_gui TIMEOUT 600)
