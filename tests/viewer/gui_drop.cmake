# Tarnel as a user meets it: files dropped from a (test) XDND source onto a real window under
# an X server of its own, blink, page turning and the kept window geometry, checked on screenshots.
find_package(X11 REQUIRED)
add_executable(xdnd_drop ${CMAKE_CURRENT_LIST_DIR}/xdnd_drop.c)
target_link_libraries(xdnd_drop PRIVATE X11::X11)
add_test(NAME viewer_gui_drop
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/xvfb_test.sh bash ${CMAKE_CURRENT_LIST_DIR}/gui_drop.sh $<TARGET_FILE:Tarnel> $<TARGET_FILE:quillon_ln>
          $<TARGET_FILE:xdnd_drop> ${CMAKE_CURRENT_BINARY_DIR}/gui_shots)
set_tests_properties(viewer_gui_drop PROPERTIES ENVIRONMENT "${QUILLON_TEST_ENV}" LABELS viewer_gui
  TIMEOUT 900)
