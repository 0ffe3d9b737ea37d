# The check over a full log of 200 controllers, beside one pass of line reads over the
# same file; and its peak memory beside the message box tool's.
add_executable(check_bench check_bench.cc)
target_link_libraries(check_bench PRIVATE kocheck benchmark::benchmark)
target_compile_definitions(check_bench PRIVATE KO_CHECK_BIN="$<TARGET_FILE:KelvoOrviskCheck>"
                                               KO_MESSBOX_BIN="$<TARGET_FILE:KelvoOrviskMessBox>")
add_dependencies(check_bench KelvoOrviskCheck KelvoOrviskMessBox)
