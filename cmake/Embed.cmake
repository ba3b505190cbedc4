# calvane_embed(TARGET t NAME name FILE path)
# Links the bytes of FILE into TARGET's image (an assembler .incbin), so the
# program never reads it from disk. Code includes <embedded/NAME.h> and calls
# embedded::NAME(), which returns the bytes as a std::span. FILE may be a build
# output: the object is reassembled whenever it changes.
function(calvane_embed)
  cmake_parse_arguments(E "" "TARGET;NAME;FILE" "" ${ARGN})
  set(dir ${CMAKE_BINARY_DIR}/generated/embedded)
  set(asm ${dir}/${E_NAME}.S)
  set(header ${dir}/${E_NAME}.h)
  file(WRITE ${asm}.in
"    .section .rodata
    .global calvane_embedded_${E_NAME}_begin
    .global calvane_embedded_${E_NAME}_end
    .balign 16
calvane_embedded_${E_NAME}_begin:
    .incbin \"${E_FILE}\"
calvane_embedded_${E_NAME}_end:
    .byte 0
    .section .note.GNU-stack,\"\",%progbits
")
  configure_file(${asm}.in ${asm} COPYONLY)
  file(WRITE ${header}.in
"// Generated: the embedded bytes of ${E_NAME}.
#pragma once
#include <cstddef>
#include <span>
extern \"C\" const unsigned char calvane_embedded_${E_NAME}_begin[];
extern \"C\" const unsigned char calvane_embedded_${E_NAME}_end[];
namespace embedded {
inline std::span<const unsigned char> ${E_NAME}() {
  return {calvane_embedded_${E_NAME}_begin,
          static_cast<std::size_t>(calvane_embedded_${E_NAME}_end - calvane_embedded_${E_NAME}_begin)};
}
}  // namespace embedded
")
  configure_file(${header}.in ${header} COPYONLY)
  enable_language(ASM)
  target_sources(${E_TARGET} PRIVATE ${asm})
  set_source_files_properties(${asm} PROPERTIES OBJECT_DEPENDS ${E_FILE})
  target_include_directories(${E_TARGET} PUBLIC ${CMAKE_BINARY_DIR}/generated)
endfunction()
