# Tests of the sign-in callback server, the callback page and the session store.
set(QUILLORA_CALLBACK_TEST_INCLUDES ${CMAKE_CURRENT_SOURCE_DIR})

quillora_add_gtest(auth_session_store_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/session_store/session_store_test.cpp
  LIBS quillora_auth quillora_storage quillora_platform quillora_core quillora_test_support)
target_include_directories(auth_session_store_test PRIVATE ${QUILLORA_CALLBACK_TEST_INCLUDES})

# Servers on ports the kernel picks; curl and raw sockets as peers.
quillora_add_gtest(auth_callback_server_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/callback_server/callback_server_test.cpp
  LIBS quillora_auth quillora_core quillora_test_support PkgConfig::HTTPLIB)
target_include_directories(auth_callback_server_test PRIVATE ${QUILLORA_CALLBACK_TEST_INCLUDES})

# The preferred ports 8088, 7070, 5555 and 9090 themselves. It takes all four at times, so it shares
# the lock of the whole-client tests, which sign in through one of them.
quillora_add_gtest(auth_callback_ports_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/callback_ports/callback_ports_test.cpp
  LIBS quillora_auth quillora_core quillora_test_support
  RESOURCE_LOCK x11_input)
target_include_directories(auth_callback_ports_test PRIVATE ${QUILLORA_CALLBACK_TEST_INCLUDES})

# Headless chromium against the running server (playwright-core from tests/tools/callback-browser).
quillora_add_gtest(auth_callback_browser_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/callback_browser/callback_browser_test.cpp
  LIBS quillora_auth quillora_core quillora_test_support OpenSSL::Crypto
  LABELS browser)
target_include_directories(auth_callback_browser_test PRIVATE ${QUILLORA_CALLBACK_TEST_INCLUDES})
