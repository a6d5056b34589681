#include "orlo_PatchWorker.h"

namespace orlo
{

Patch::PatchWorker::PatchWorker (Patch& p)  : PatchView (p, {}) {}
Patch::PatchWorker::~PatchWorker() = default;
void Patch::PatchWorker::sendMessage (const choc::value::ValueView&) {}

} // namespace orlo
