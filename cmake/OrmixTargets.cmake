# What an installation tree holds: the target "deliverables" builds exactly that, so
# that ./run builds no test.
function(ormix_deliver)
    set_property(GLOBAL APPEND PROPERTY ORMIX_DELIVERABLES ${ARGN})
endfunction()

# A program or plug-in installed into the given folder of the tree.
function(ormix_install target destination)
    install(TARGETS ${target} RUNTIME DESTINATION ${destination} LIBRARY DESTINATION ${destination})
    ormix_deliver(${target})
endfunction()

# A subsystem folder is one static library. The foundation's state (settings object,
# log context) must stay private to each program and plug-in that links it, so
# symbols are hidden.
function(ormix_add_library name)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_LIBS})
    set_target_properties(${name} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
endfunction()

# A test's TIMEOUT (which ctest --timeout does not override) is what it needs on a
# quiet machine, with room, times this: a developer's machine runs the suite while
# other work runs, and the sanitizer build is slower still.
if(ORMIX_SANITIZE)
    set(ORMIX_TEST_TIMEOUT_SCALE 6 CACHE STRING "What a test's time-out is multiplied by")
else()
    set(ORMIX_TEST_TIMEOUT_SCALE 3 CACHE STRING "What a test's time-out is multiplied by")
endif()

# A Qt Test program registered with CTest. Every test has a time-out, so nothing hangs.
# LOCK names a resource (a fixed port, say) that tests must not share at once.
function(ormix_add_test name)
    cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LOCK" ${ARGN})
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 120)
    endif()
    # The longest tests start first, so that a fresh build's run (without ctest's record
    # of past times) does not end waiting on one started last.
    set(cost ${ARG_TIMEOUT})
    math(EXPR ARG_TIMEOUT "${ARG_TIMEOUT} * ${ORMIX_TEST_TIMEOUT_SCALE}")
    # Qt Test's own limit for one test function (5 minutes unless told) would end a slow
    # function first: it gets nine tenths of the test's, and prints the stacks.
    math(EXPR function_timeout_ms "${ARG_TIMEOUT} * 900")
    set(environment "QT_QPA_PLATFORM=offscreen;QTEST_FUNCTION_TIMEOUT=${function_timeout_ms}")
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ormixtestsupport Qt5::Test ${ARG_LIBS})
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT} COST ${cost} ENVIRONMENT "${environment}")
    if(ORMIX_SANITIZE)
        set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED sanitizer_reports
                             ENVIRONMENT "${environment};${ORMIX_SANITIZER_ENVIRONMENT}")
    endif()
    if(ARG_LOCK)
        set_tests_properties(${name} PROPERTIES RESOURCE_LOCK "${ARG_LOCK}")
    endif()
endfunction()

# A daemon's folder: the subsystem library from every source but main.cpp, and the
# program built from main.cpp, installed into the programs' folder of the tree.
function(ormix_add_daemon library program)
    cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/main.cpp)
    ormix_add_library(${library} SOURCES ${sources} LIBS common ${ARG_LIBS})
    add_executable(${program} main.cpp)
    target_link_libraries(${program} PRIVATE ${library})
    ormix_install(${program} ${ORMIX_BIN_DIR})
endfunction()
