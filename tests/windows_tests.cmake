# The Windows build's tests, run under wine (scripts/test-windows): the portable core's tests
# and the Windows platform layer's own.
quillon_test(records_test records_test.cc dates_test.cc)
quillon_test(analytics_test analytics_test.cc LIBS quillon_oracle)
quillon_test(export_test export_test.cc LIBS quillon_oracle)
quillon_test(archive_test archive_test.cc fetch_lock_test.cc LIBS quillon_oracle)
quillon_test(settings_test settings_test.cc demo_test.cc)
quillon_test(text_test text_test.cc)
quillon_test(health_test health_test.cc)
quillon_test(notices_test notices_test.cc)
quillon_test(traffic_collect_test traffic_collect_test.cc)
quillon_test(star_history_test star_history_test.cc)
quillon_test(dispatcher_test dispatcher_test.cc LIBS quillon_dispatcher quillon_shell_fake)
# The command line's verbs, a data folder with a name outside ASCII among them.
quillon_test(cli_test cli_test.cc cli_verbs_test.cc LIBS quillon_cli quillon_oracle)
quillon_test(backup_test backup_test.cc LIBS quillon_cli LibArchive::LibArchive)

# A small child program whose exit code and output the platform tests choose.
add_executable(win_child tools/win_child.cc)
target_link_libraries(win_child PRIVATE quillon_warnings)

quillon_test(win_platform_test win/process_win_test.cc win/platform_win_test.cc
             LIBS quillon_app quillon_shell_win PkgConfig::HTTPLIB)

# The tray's balloon: the host's window needs a display under wine, so this one runs on a
# virtual display and in a wine prefix of its own.
add_executable(win_balloon_test win/win_balloon_test.cc)
target_link_libraries(win_balloon_test PRIVATE quillon_test_support GTest::gtest_main
                      quillon_startup quillon_shell_win quillon_warnings)
add_test(NAME win_balloon_test
         COMMAND xvfb-run -a -s "-screen 0 640x480x24"
                 ${CMAKE_CURRENT_SOURCE_DIR}/win/win_display_test.sh ${QUILLON_WINE}
                 $<TARGET_FILE:win_balloon_test>)
target_compile_definitions(win_platform_test PRIVATE
  QUILLON_WIN_CHILD="$<TARGET_FILE:win_child>")
add_dependencies(win_platform_test win_child)

# The program's tray, window hand-over and message box under wine on a virtual display, with a
# stand-in for Edge.
add_executable(fake_edge WIN32 tools/fake_edge.cc)
target_link_libraries(fake_edge PRIVATE quillon_core quillon_warnings shell32 winhttp)
add_test(NAME win_gui_smoke_test
         COMMAND xvfb-run -a -s "-screen 0 1280x1024x24"
                 ${CMAKE_CURRENT_SOURCE_DIR}/win/win_gui_smoke_test.sh $<TARGET_FILE:quillon>
                 $<TARGET_FILE:fake_edge> ${CMAKE_CURRENT_BINARY_DIR}/win-gui-smoke)
set_tests_properties(win_gui_smoke_test PROPERTIES TIMEOUT 300 RUN_SERIAL TRUE)

# The program's updater on its own, for the installer test: one silent check of a feed.
add_executable(win_update_check tools/win_update_check.cc)
target_link_libraries(win_update_check PRIVATE quillon_updater quillon_warnings)

# The installer built from this build (scripts/build-installer): install, the installed
# program's verbs, the updater's progress-only mode over a running copy, the updater itself
# downloading, checking and starting it from a loopback feed, uninstall.
add_test(NAME win_installer_test
         COMMAND xvfb-run -a -s "-screen 0 1280x1024x24"
                 ${CMAKE_CURRENT_SOURCE_DIR}/win/win_installer_test.sh ${PROJECT_BINARY_DIR}
                 $<TARGET_FILE:fake_edge> $<TARGET_FILE:win_update_check>)
set_tests_properties(win_installer_test PROPERTIES TIMEOUT 300 RUN_SERIAL TRUE)
