# The instruction-set flags of the kernel variants, shared by the library and
# the fuzz target's own build. `engine_dir` is this folder.
function(krv_onnx_kernel_flags engine_dir)
  set_source_files_properties(${engine_dir}/src/kernels_avx2.cpp PROPERTIES
    COMPILE_OPTIONS "-mavx2;-mfma;-mf16c")
  set_source_files_properties(${engine_dir}/src/kernels_avx512.cpp PROPERTIES
    COMPILE_OPTIONS "-mavx512f;-mavx512bw;-mavx512vl;-mavx512vnni;-mfma;-mf16c")
endfunction()
