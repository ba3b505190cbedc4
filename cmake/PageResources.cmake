# cmake -DDIR=dir -DOUT=file.c -DNAME=name -DCOMPILER=glib-compile-resources -P PageResources.cmake
# Compiles every file under DIR into one GLib resource bundle, as C source
# defining calvane_NAME_get_resource() (registered as the program starts);
# files live under /calvane/NAME/.
# Text is stored zlib-compressed, files that are compressed already as they
# are. OUT is rewritten only when its content changes, so an unchanged page
# does not relink the program.
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${DIR} ${DIR}/*)
if(NOT files)
  message(FATAL_ERROR "no files under ${DIR}")
endif()
list(SORT files)
set(xml "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gresources>\n  <gresource prefix=\"/calvane/${NAME}\">\n")
foreach(f IN LISTS files)
  if(f MATCHES "\\.(woff2|woff|png|webp|ico|gz|br)$")
    string(APPEND xml "    <file>${f}</file>\n")
  else()
    string(APPEND xml "    <file compressed=\"true\">${f}</file>\n")
  endif()
endforeach()
string(APPEND xml "  </gresource>\n</gresources>\n")
file(WRITE ${OUT}.xml ${xml})
execute_process(
  COMMAND ${COMPILER} --sourcedir=${DIR} --generate-source --c-name=calvane_${NAME}
          --target=${OUT}.new ${OUT}.xml
  RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "glib-compile-resources failed on ${DIR}")
endif()
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.new)
