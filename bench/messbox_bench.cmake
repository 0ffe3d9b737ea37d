# The message box tool's hourly check over a full log, beside one plain pass of line
# reads over the same file.
add_executable(messbox_bench messbox_bench.cc)
target_link_libraries(messbox_bench PRIVATE komessbox benchmark::benchmark)
