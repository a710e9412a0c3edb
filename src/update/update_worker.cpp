#include "update/port_job.h"

namespace vtlflash {

int UpdateWorker(const PortJob *, const WorkerPlatform &) { return 0; }

}  // namespace vtlflash
