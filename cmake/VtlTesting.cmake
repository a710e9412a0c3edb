# vtl_add_gtest(NAME <name> SOURCES <files...> [LIBS <targets...>] [LABELS <label>])
#
# One GoogleTest executable, registered test by test with CTest. Label
# "unit" is the default; "threaded" marks tests that run threads and are also run under
# ThreadSanitizer; label "e2e" marks tests that need built programs
# (emulator, image builder, the tool) and pseudo-terminals. Every test links
# the shared test support (tests/support: scratch folders, child processes).
function(vtl_add_gtest)
    cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS" ${ARGN})
    add_executable(${T_NAME} ${T_SOURCES})
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} vtl_test_support GTest::gmock GTest::gtest_main Threads::Threads)
    set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    target_compile_definitions(${T_NAME} PRIVATE
        VTL_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
        VTL_LIB_DIR="${CMAKE_BINARY_DIR}/lib"
        VTL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    set(labels unit)
    if(T_LABELS)
        set(labels ${T_LABELS})
    endif()
    gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
        PROPERTIES LABELS "${labels}" TIMEOUT 300)
endfunction()
