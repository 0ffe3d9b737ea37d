# The daemon and the message box tool must run with the C library alone: no C++
# runtime, so no exceptions, RTTI or guarded statics in their code, and linked with the
# C driver so that libstdc++ is never pulled in.
set(KO_CRUNTIME_FLAGS -fno-exceptions -fno-rtti -fno-threadsafe-statics)

function(ko_c_runtime_program target)
  target_compile_options(${target} PRIVATE ${KO_CRUNTIME_FLAGS})
  set_target_properties(${target} PROPERTIES LINKER_LANGUAGE C)
  target_link_options(${target} PRIVATE -Wl,--as-needed)
endfunction()

# ko_c_program(program library module...): a program that runs with the C library
# alone, built as a static library of its modules (which the tests link, so that they
# test the code that ships) plus the thin entry main.cpp of the calling directory.
function(ko_c_program program library)
  add_library(${library} STATIC ${ARGN})
  target_include_directories(${library} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${library} PUBLIC kocommon)
  target_compile_options(${library} PRIVATE ${KO_CRUNTIME_FLAGS})

  add_executable(${program} main.cpp)
  target_link_libraries(${program} PRIVATE ${library})
  ko_c_runtime_program(${program})
endfunction()
