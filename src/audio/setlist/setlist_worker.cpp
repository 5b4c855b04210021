#include "audio/setlist/setlist_worker.h"

namespace gw::audio::setlist {

void run_setlist_worker(SetlistWorker) {}

}  // namespace gw::audio::setlist
