# The daemon and the message box tool must run with the C library alone: no C++
# runtime, so no exceptions, RTTI or guarded statics in their code, and linked with the
# C driver so that libstdc++ is never pulled in.
set(KO_CRUNTIME_FLAGS -fno-exceptions -fno-rtti -fno-threadsafe-statics)

function(ko_c_runtime_program target)
  target_compile_options(${target} PRIVATE ${KO_CRUNTIME_FLAGS})
  set_target_properties(${target} PROPERTIES LINKER_LANGUAGE C)
  target_link_options(${target} PRIVATE -Wl,--as-needed)
endfunction()
