# The window tests: test_shell links the shell, and depends on the real
# program and on zoq-shell-test-app, the real program with the test page,
# test commands and their grants (see app/test_app_main.cpp).
if(NOT TARGET zoqplayer_lib OR NOT TARGET test_shell)
  return()
endif()

set(test_cap_json ${GEN_DIR}/capability_test_app.json)
add_custom_command(OUTPUT ${test_cap_json}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${CMAKE_SOURCE_DIR}/config/capability-main.json
          -DOUTPUT=${test_cap_json} -DEXTRA=zoq_test_echo,zoq_test_emit,zoq_test_encoded,zoq_test_encoded_rows,zoq_test_held_replies,zoq_test_encoded_text,zoq_test_part_bytes,zoq_test_report,zoq_test_player_config,zoq_test_tuning_dir,zoq_test_wait_for_file,zoq_test_player_quit,zoq_test_poster_config,zoq_test_watch_loads,zoq_test_loads
          -P ${CMAKE_CURRENT_LIST_DIR}/merge_capability.cmake
  DEPENDS ${CMAKE_SOURCE_DIR}/config/capability-main.json ${CMAKE_CURRENT_LIST_DIR}/merge_capability.cmake
  VERBATIM)
zoq_embed_text(kCapabilityMainJson ${test_cap_json} ${GEN_DIR}/capability_test_app.cpp)
zoq_embed_assets(embedded_assets ${CMAKE_SOURCE_DIR}/ui/dist-e2e test_page_cpp PAGE STEM test_page_assets)

# What every window test program shares, compiled once: the test commands with
# their grants, and the product's tables (for the programs with the product page).
add_library(zoq_shell_test_commands OBJECT
  ${CMAKE_CURRENT_LIST_DIR}/app/test_commands.cpp
  ${GEN_DIR}/capability_test_app.cpp)
target_link_libraries(zoq_shell_test_commands PRIVATE zoqplayer_lib)
add_library(zoq_shell_product_tables OBJECT ${CMAKE_CURRENT_LIST_DIR}/app/product_tables.cpp)
target_link_libraries(zoq_shell_product_tables PRIVATE zoqplayer_lib)

add_executable(zoq-shell-test-app
  ${CMAKE_CURRENT_LIST_DIR}/app/test_app_main.cpp
  $<TARGET_OBJECTS:zoq_shell_test_commands>
  ${test_page_cpp})
target_link_libraries(zoq-shell-test-app PRIVATE zoqplayer_lib)

# The file-pick test program: the same test commands and capability, but the
# product page (the product's asset table, taken from zoqplayer_lib) and the
# test seams of app/file_pick_main.cpp (a page driver, and a driver of the
# shell's file chooser).
add_executable(zoq-shell-file-pick-app
  ${CMAKE_CURRENT_LIST_DIR}/app/file_pick_main.cpp
  $<TARGET_OBJECTS:zoq_shell_product_tables>
  $<TARGET_OBJECTS:zoq_shell_test_commands>)
# It clicks the file chooser's accept button through the X server (XTest).
pkg_check_modules(ZOQ_XTST REQUIRED IMPORTED_TARGET x11 xtst)
target_link_libraries(zoq-shell-file-pick-app PRIVATE zoqplayer_lib PkgConfig::ZOQ_XTST)
# The session test program: the product page with a driver script that types
# a panel account into the source form (app/session_main.cpp).
add_executable(zoq-shell-session-app
  ${CMAKE_CURRENT_LIST_DIR}/app/session_main.cpp
  $<TARGET_OBJECTS:zoq_shell_product_tables>
  $<TARGET_OBJECTS:zoq_shell_test_commands>)
target_link_libraries(zoq-shell-session-app PRIVATE zoqplayer_lib)

pkg_check_modules(ZOQ_X11 REQUIRED IMPORTED_TARGET x11)
target_link_libraries(test_shell PRIVATE zoqplayer_lib PkgConfig::ZOQ_X11 PkgConfig::BROTLI)
add_dependencies(test_shell zoq-shell-test-app zoq-shell-file-pick-app zoq-shell-session-app)
target_compile_definitions(test_shell PRIVATE
  ZOQ_PLAYER_PATH="$<TARGET_FILE:zoqplayer>"
  ZOQ_SHELL_TEST_APP_PATH="$<TARGET_FILE:zoq-shell-test-app>"
  ZOQ_SHELL_FILE_PICK_APP_PATH="$<TARGET_FILE:zoq-shell-file-pick-app>"
  ZOQ_SHELL_SESSION_APP_PATH="$<TARGET_FILE:zoq-shell-session-app>")
# The private X servers, program runs and screen reads that the window tests
# and the window benchmarks share, compiled once for all of them.
add_library(zoq_window_support STATIC ${CMAKE_CURRENT_LIST_DIR}/window_support.cpp)
target_include_directories(zoq_window_support PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(zoq_window_support PUBLIC nlohmann_json::nlohmann_json PRIVATE PkgConfig::ZOQ_X11)
target_link_libraries(test_shell PRIVATE zoq_window_support)

# The settings test program: the product page with a driver script that walks
# the settings' restart, full reset and update flows (app/settings_main.cpp).
add_executable(zoq-shell-settings-app
  ${CMAKE_CURRENT_LIST_DIR}/app/settings_main.cpp
  $<TARGET_OBJECTS:zoq_shell_product_tables>
  $<TARGET_OBJECTS:zoq_shell_test_commands>)
target_link_libraries(zoq-shell-settings-app PRIVATE zoqplayer_lib)
add_dependencies(test_shell zoq-shell-settings-app)
target_compile_definitions(test_shell PRIVATE ZOQ_SHELL_SETTINGS_APP_PATH="$<TARGET_FILE:zoq-shell-settings-app>")
target_link_libraries(test_shell PRIVATE PkgConfig::SODIUM)

# The live-TV test program: the product's commands with the window test page,
# which runs the product page with the test's guide address
# (app/live_main.cpp, page/liveSwitcher.ts).
add_executable(zoq-shell-live-app
  ${CMAKE_CURRENT_LIST_DIR}/app/live_main.cpp
  $<TARGET_OBJECTS:zoq_shell_product_tables>
  $<TARGET_OBJECTS:zoq_shell_test_commands>
  ${test_page_cpp})
target_link_libraries(zoq-shell-live-app PRIVATE zoqplayer_lib)
add_dependencies(test_shell zoq-shell-live-app)
target_compile_definitions(test_shell PRIVATE ZOQ_SHELL_LIVE_APP_PATH="$<TARGET_FILE:zoq-shell-live-app>")

# The walk test program: the product page with a driver script that walks a
# new user's paths: an M3U series played, a change of provider from the
# settings (app/walk_main.cpp).
add_executable(zoq-shell-walk-app
  ${CMAKE_CURRENT_LIST_DIR}/app/walk_main.cpp
  $<TARGET_OBJECTS:zoq_shell_product_tables>
  $<TARGET_OBJECTS:zoq_shell_test_commands>)
target_link_libraries(zoq-shell-walk-app PRIVATE zoqplayer_lib)
add_dependencies(test_shell zoq-shell-walk-app)
target_compile_definitions(test_shell PRIVATE ZOQ_SHELL_WALK_APP_PATH="$<TARGET_FILE:zoq-shell-walk-app>")
