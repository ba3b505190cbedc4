// Apart from the reader so that the fuzz target builds the reader without the
// built-in model.
#include <embedded/korvalin3_archive.h>

#include "krv/archive.h"
#include "krv/log.h"

namespace krv {

Result<ModelArchive> ModelArchive::embedded() {
  log().debug("Loading model Korvalin3_onnx.tar.gz");
  auto archive = read(embedded::korvalin3_archive());
  if (!archive) return Error("Could not load model config", archive.take_error());
  return archive;
}

}  // namespace krv
