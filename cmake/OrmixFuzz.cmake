# Fuzz harnesses: a harness is a source that defines LLVMFuzzerTestOneInput. Every
# build compiles each one with a small driver (tests/support/fuzzreplay.cpp) that feeds
# it its seed inputs and a fixed set of generated ones, as the test <name>_replay, so
# that a change that breaks a harness fails ./test.
#
# With ORMIX_FUZZ each is also built as a libFuzzer program with clang++, whatever
# compiler builds the rest: the foundation, the platform layer and the store are
# compiled once more into a sanitized, coverage-instrumented archive, and each harness
# is linked against it. Their short seeded runs join ctest as the tests <name>; the
# target "fuzzers" builds them all; longer runs by hand, e.g.
#   build-fuzz/tests/common/fuzz_ipcframes -max_total_time=600
option(ORMIX_FUZZ "Build the libFuzzer harnesses (needs clang++)" OFF)
if(ORMIX_FUZZ)
    find_program(ORMIX_CLANGXX NAMES clang++)
    if(NOT ORMIX_CLANGXX)
        message(WARNING "ORMIX_FUZZ is on but clang++ was not found; only the replays of the fuzz harnesses are built")
    endif()
endif()

if(ORMIX_FUZZ AND ORMIX_CLANGXX)
    # The objects' dependency files name absolute paths, which either reading takes.
    if(POLICY CMP0116)
        cmake_policy(SET CMP0116 NEW)
    endif()
    set(ORMIX_FUZZ_FLAGS -std=c++17 -g -O1 -fPIC -pthread)
    set(ORMIX_FUZZ_INCLUDES
        "-I$<JOIN:$<TARGET_PROPERTY:Qt5::Core,INTERFACE_INCLUDE_DIRECTORIES>,$<SEMICOLON>-I>"
        "-I$<JOIN:$<TARGET_PROPERTY:Qt5::Network,INTERFACE_INCLUDE_DIRECTORIES>,$<SEMICOLON>-I>"
        "-I$<JOIN:$<TARGET_PROPERTY:Qt5::Sql,INTERFACE_INCLUDE_DIRECTORIES>,$<SEMICOLON>-I>"
        "-I$<JOIN:$<TARGET_PROPERTY:Qt5::DBus,INTERFACE_INCLUDE_DIRECTORIES>,$<SEMICOLON>-I>"
        "-I$<JOIN:$<TARGET_PROPERTY:Qt5::SerialPort,INTERFACE_INCLUDE_DIRECTORIES>,$<SEMICOLON>-I>"
        -I${PROJECT_SOURCE_DIR}/common -I${PROJECT_SOURCE_DIR}/common/files -I${PROJECT_SOURCE_DIR}/common/settings
        -I${PROJECT_SOURCE_DIR}/common/log -I${PROJECT_SOURCE_DIR}/common/ipc -I${PROJECT_SOURCE_DIR}/common/daemon
        -I${PROJECT_SOURCE_DIR}/store -I${PROJECT_SOURCE_DIR}/platform
        -I${PROJECT_BINARY_DIR}/common/ipc/commonipc_autogen/include
        -I${PROJECT_BINARY_DIR}/common/daemon/commondaemon_autogen/include
        -I${PROJECT_BINARY_DIR}/store/store_autogen/include)
    file(GLOB fuzz_library_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/platform/*.cpp
         ${PROJECT_SOURCE_DIR}/common/*.cpp ${PROJECT_SOURCE_DIR}/common/*/*.cpp ${PROJECT_SOURCE_DIR}/store/*.cpp)
    set(fuzz_mocs ${PROJECT_BINARY_DIR}/common/ipc/commonipc_autogen/mocs_compilation.cpp
                  ${PROJECT_BINARY_DIR}/common/daemon/commondaemon_autogen/mocs_compilation.cpp
                  ${PROJECT_BINARY_DIR}/store/store_autogen/mocs_compilation.cpp)
    set_source_files_properties(${fuzz_mocs} PROPERTIES GENERATED TRUE)
    # Not every generator makes the folders of a custom command's outputs.
    set(fuzz_objects_dir ${PROJECT_BINARY_DIR}/fuzzlib)
    file(MAKE_DIRECTORY ${fuzz_objects_dir})
    set(fuzz_objects)
    foreach(source IN LISTS fuzz_library_sources fuzz_mocs)
        cmake_path(RELATIVE_PATH source BASE_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE relative)
        if(source IN_LIST fuzz_mocs)
            cmake_path(RELATIVE_PATH source BASE_DIRECTORY ${PROJECT_BINARY_DIR} OUTPUT_VARIABLE relative)
        endif()
        string(REGEX REPLACE "[/.]" "_" stem "${relative}")
        set(object ${fuzz_objects_dir}/${stem}.o)
        add_custom_command(OUTPUT ${object}
            COMMAND ${ORMIX_CLANGXX} ${ORMIX_FUZZ_FLAGS} -fsanitize=fuzzer-no-link,address,undefined
                    ${ORMIX_FUZZ_INCLUDES} -MD -MF ${object}.d -c ${source} -o ${object}
            DEPENDS ${source} DEPFILE ${object}.d
            COMMAND_EXPAND_LISTS VERBATIM)
        list(APPEND fuzz_objects ${object})
    endforeach()
    set(ORMIX_FUZZ_ARCHIVE ${fuzz_objects_dir}/libormixfuzz.a)
    add_custom_command(OUTPUT ${ORMIX_FUZZ_ARCHIVE}
        COMMAND ${CMAKE_COMMAND} -E rm -f ${ORMIX_FUZZ_ARCHIVE}
        COMMAND ${CMAKE_AR} rcs ${ORMIX_FUZZ_ARCHIVE} ${fuzz_objects}
        DEPENDS ${fuzz_objects} VERBATIM)
    add_custom_target(ormix_fuzz_archive DEPENDS ${ORMIX_FUZZ_ARCHIVE})
    add_dependencies(ormix_fuzz_archive commonipc_autogen commondaemon_autogen store_autogen)
    add_custom_target(fuzzers)
endif()

# The libraries of this project among the given ones and those they link, but for the
# ones the archive holds: their sources, their folders, the mocs their automoc makes and
# the targets that make them, and the system libraries they name (-l...).
function(_ormix_fuzz_libraries libraries out_sources out_includes out_depends out_links)
    set(archived platform commonfiles commonsettings commonlog commonipc commondaemon common store)
    set(pending ${libraries})
    set(seen)
    set(sources)
    set(includes)
    set(depends)
    set(links)
    while(pending)
        list(POP_FRONT pending library)
        if(library IN_LIST seen OR library IN_LIST archived)
            continue()
        endif()
        list(APPEND seen ${library})
        if(NOT TARGET ${library})
            list(APPEND links -l${library})
            continue()
        endif()
        get_target_property(imported ${library} IMPORTED)
        if(imported)
            continue()
        endif()
        get_target_property(source_dir ${library} SOURCE_DIR)
        get_target_property(binary_dir ${library} BINARY_DIR)
        get_target_property(library_sources ${library} SOURCES)
        foreach(source IN LISTS library_sources)
            if(source MATCHES "\\.cpp$")
                cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir})
                list(APPEND sources ${source})
            endif()
        endforeach()
        list(APPEND includes ${source_dir})
        get_target_property(automoc ${library} AUTOMOC)
        if(automoc)
            set(mocs ${binary_dir}/${library}_autogen/mocs_compilation.cpp)
            set_source_files_properties(${mocs} PROPERTIES GENERATED TRUE)
            list(APPEND sources ${mocs})
            list(APPEND includes ${binary_dir}/${library}_autogen/include)
            list(APPEND depends ${library}_autogen)
        endif()
        get_target_property(linked ${library} LINK_LIBRARIES)
        if(linked)
            list(APPEND pending ${linked})
        endif()
    endwhile()
    set(${out_sources} ${sources} PARENT_SCOPE)
    set(${out_includes} ${includes} PARENT_SCOPE)
    set(${out_depends} ${depends} PARENT_SCOPE)
    set(${out_links} ${links} PARENT_SCOPE)
endfunction()

# The libFuzzer program <name> in the calling folder's build tree, built by the target
# build_<name> (a target named like its output is refused by Ninja), and its seeded run
# of RUNS inputs, starting from the seeds, as the test <name>.
function(_ormix_libfuzzer_program name runs seeds)
    cmake_parse_arguments(ARG "" "" "SOURCES;LIBRARIES;DEFINES;INCLUDES;MOC;FLAGS" ${ARGN})
    set(program ${CMAKE_CURRENT_BINARY_DIR}/${name})
    _ormix_fuzz_libraries("${ARG_LIBRARIES}" library_sources library_includes library_depends library_links)
    set(sources ${ARG_SOURCES} ${library_sources})
    list(APPEND ARG_INCLUDES ${library_includes})
    foreach(header IN LISTS ARG_MOC)
        get_filename_component(stem ${header} NAME_WE)
        set(moc ${CMAKE_CURRENT_BINARY_DIR}/${name}_moc/moc_${stem}.cpp)
        add_custom_command(OUTPUT ${moc}
            COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/${name}_moc
            COMMAND Qt5::moc ${header} -o ${moc}
            DEPENDS ${header} VERBATIM)
        list(APPEND sources ${moc})
    endforeach()
    list(TRANSFORM ARG_INCLUDES PREPEND -I)
    add_custom_command(OUTPUT ${program}
        COMMAND ${ORMIX_CLANGXX} ${ORMIX_FUZZ_FLAGS} -fsanitize=fuzzer,address,undefined ${ORMIX_FUZZ_INCLUDES}
                -I${CMAKE_CURRENT_SOURCE_DIR} -I${PROJECT_SOURCE_DIR}/tests/common ${ARG_INCLUDES} ${ARG_DEFINES}
                ${sources} ${ORMIX_FUZZ_ARCHIVE}
                $<TARGET_FILE:Qt5::Sql> $<TARGET_FILE:Qt5::Network> $<TARGET_FILE:Qt5::DBus>
                $<TARGET_FILE:Qt5::SerialPort> $<TARGET_FILE:Qt5::Core> -lsqlite3 -lz ${library_links} -o ${program}
        DEPENDS ${sources} ${ORMIX_FUZZ_ARCHIVE}
        WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
        COMMAND_EXPAND_LISTS VERBATIM)
    add_custom_target(build_${name} ALL DEPENDS ${program})
    add_dependencies(build_${name} ormix_fuzz_archive ${library_depends})
    add_dependencies(fuzzers build_${name})
    # Seeds given one by one are only read: a folder given would take the new inputs.
    set(seed_inputs)
    if(seeds)
        list(JOIN seeds "," joined)
        set(seed_inputs -seed_inputs=${joined})
    endif()
    add_test(NAME ${name} COMMAND ${program} -seed=1 -runs=${runs} -rss_limit_mb=2048 ${ARG_FLAGS} ${seed_inputs})
    set_tests_properties(${name} PROPERTIES TIMEOUT 120)
endfunction()

# ormix_fuzz_test(<name> SOURCES <harness sources> [LIBRARIES <libraries>] [DEFINES <-D...>]
#                 [INCLUDES <dirs>] [MOC <headers>] [RUNS <n>] [FLAGS <libFuzzer flags>]):
# the harness <name> from SOURCES, with its seed inputs in the folder fuzzseeds/<name>
# beside the calling CMakeLists.txt. Beyond the foundation, the platform layer and the
# store, it takes whole libraries of this project (LIBRARIES: linked by the replay,
# compiled in with what they link by libFuzzer's build) or single sources from other
# folders (in SOURCES, their folders in INCLUDES, MOC naming the headers among them that
# declare a QObject). RUNS (default 20000) is the length of the libFuzzer run in ctest,
# FLAGS its further flags.
function(ormix_fuzz_test name)
    cmake_parse_arguments(ARG "" "RUNS" "SOURCES;LIBRARIES;DEFINES;INCLUDES;MOC;FLAGS" ${ARGN})
    if(NOT ARG_RUNS)
        set(ARG_RUNS 20000)
    endif()
    set(seed_dir ${CMAKE_CURRENT_SOURCE_DIR}/fuzzseeds/${name})
    file(GLOB seeds CONFIGURE_DEPENDS ${seed_dir}/*)

    set(replay ${name}_replay)
    ormix_add_test(${replay} SOURCES ${ARG_SOURCES} ${ARG_MOC} ${PROJECT_SOURCE_DIR}/tests/support/fuzzreplay.cpp
                   LIBS ${ARG_LIBRARIES} store common Qt5::Network Qt5::Sql Qt5::DBus Qt5::SerialPort ZLIB::ZLIB)
    target_include_directories(${replay} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests/common
                               ${ARG_INCLUDES})
    target_compile_options(${replay} PRIVATE ${ARG_DEFINES})
    target_compile_definitions(${replay} PRIVATE FUZZ_SEEDS="${seed_dir}")

    if(TARGET ormix_fuzz_archive)
        _ormix_libfuzzer_program(${name} ${ARG_RUNS} "${seeds}" SOURCES ${ARG_SOURCES} LIBRARIES ${ARG_LIBRARIES}
                                 DEFINES ${ARG_DEFINES} INCLUDES ${ARG_INCLUDES} MOC ${ARG_MOC} FLAGS ${ARG_FLAGS})
    endif()
endfunction()
