#include "resource/dlc_list.h"

#include "foundation/memory/memory_globals.h"
#include "foundation/seam_trace.h"

namespace korvalin {

namespace {

DlcList* the_instance = nullptr;

} // namespace

DlcList* DlcList::create(ThreadRegistry*, const char*) {
    seam_trace("DlcList::create");
    the_instance = make_object<DlcList>(static_allocator());
    return the_instance;
}

void DlcList::destroy() {
    seam_trace("DlcList::destroy");
    delete_object(static_allocator(), the_instance);
    the_instance = nullptr;
}

DlcList* DlcList::instance() {
    return the_instance;
}

} // namespace korvalin
