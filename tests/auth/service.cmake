# Tests of the authentication service: PKCE, refresh records, the hosted-service client and the
# service itself, all against the stand-in service of tests/support on 127.0.0.1.
if(TARGET quillora_auth)
  quillora_add_gtest(auth_pkce_test
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/pkce_test.cpp
    LIBS quillora_auth quillora_test_support OpenSSL::Crypto)
  quillora_add_gtest(auth_token_refresh_test
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/token_refresh_test.cpp
    LIBS quillora_auth Threads::Threads)
  quillora_add_gtest(auth_client_test
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/auth_client_test.cpp
    LIBS quillora_auth quillora_test_support OpenSSL::SSL OpenSSL::Crypto)
  quillora_add_gtest(auth_service_test
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/auth_service_test.cpp
    LIBS quillora_auth quillora_test_support OpenSSL::SSL OpenSSL::Crypto Qt6::Core Qt6::Test)
endif()
