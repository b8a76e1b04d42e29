# Every outside library is found once, here; targets link what they need.
find_package(Qt6 6.4 REQUIRED COMPONENTS Core Network WebSockets Gui Widgets Multimedia DBus Positioning Test)
find_package(LinphoneCxx REQUIRED)   # brings the C API target 'linphone' along
find_package(Linphone REQUIRED)
find_package(Mediastreamer2 REQUIRED) # target mediastreamer: the calling engine enables filters by name
find_package(BelleSIP REQUIRED) # target bellesip: the release pool of the thread that makes the SIP core
find_package(spdlog REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(pugixml REQUIRED)
find_package(Qt6Keychain REQUIRED) # target qt6keychain: the stored passwords' secret in the desktop keychain
find_package(PkgConfig REQUIRED)
pkg_check_modules(STROPHE REQUIRED IMPORTED_TARGET libstrophe)
# Voice clips are encoded as AAC in MPEG-4 with FFmpeg's own encoder and muxer.
pkg_check_modules(LIBAV REQUIRED IMPORTED_TARGET libavcodec libavformat libavutil)
# The X connection Qt holds, for the window manager's workspaces (EWMH); the tests read them with it too.
pkg_check_modules(XCB REQUIRED IMPORTED_TARGET xcb)
# The desktop address book (Evolution Data Server's client library). Linked "as needed": a program that
# never reaches the address-book code does not load libebook and its GLib stack at start.
pkg_check_modules(EBOOK REQUIRED libebook-1.2)
add_library(tarnel_ebook INTERFACE)
target_include_directories(tarnel_ebook SYSTEM INTERFACE ${EBOOK_INCLUDE_DIRS})
target_compile_options(tarnel_ebook INTERFACE ${EBOOK_CFLAGS_OTHER})
target_link_libraries(tarnel_ebook INTERFACE "-Wl,--push-state,--as-needed" ${EBOOK_LINK_LIBRARIES}
                      "-Wl,--pop-state")
# libphonenumber ships neither a CMake package nor a .pc file. Linked "as needed": the account library lists
# it, but only the session's side calls it, so the program's front does not load it (nor libprotobuf) at start.
find_library(PHONENUMBER_LIB phonenumber REQUIRED)
find_path(PHONENUMBER_INCLUDE phonenumbers/phonenumberutil.h REQUIRED)
add_library(tarnel_phonenumber INTERFACE)
target_link_libraries(tarnel_phonenumber INTERFACE "-Wl,--push-state,--as-needed" ${PHONENUMBER_LIB}
                      "-Wl,--pop-state")
target_include_directories(tarnel_phonenumber INTERFACE ${PHONENUMBER_INCLUDE})
if(TARNEL_TESTS)
  find_package(GTest REQUIRED)
endif()
if(TARNEL_BENCH)
  find_package(benchmark REQUIRED)
endif()

# Qt Test's own target defines the test's source and build folders as absolute paths, which would make every
# test file's compile command differ between two clones of the checkout and defeat the shared compiler
# cache. We use only its classes (QSignalSpy, QTest), so take its headers and library without the macros.
add_library(tarnel_qttest INTERFACE)
target_include_directories(tarnel_qttest INTERFACE $<TARGET_PROPERTY:Qt6::Test,INTERFACE_INCLUDE_DIRECTORIES>)
target_compile_definitions(tarnel_qttest INTERFACE QT_TESTLIB_LIB)
target_link_libraries(tarnel_qttest INTERFACE $<LINK_ONLY:Qt6::Test>)
