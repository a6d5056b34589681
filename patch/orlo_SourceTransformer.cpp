#include "orlo_SourceTransformer.h"

namespace orlo
{

Patch::SourceTransformer::SourceTransformer (Patch& p, double timeout)  : patch (p), timeoutSeconds (timeout) {}
Patch::SourceTransformer::~SourceTransformer() = default;

std::string Patch::SourceTransformer::transform (DiagnosticMessageList&, const std::string&, const std::string& content,
                                                 const std::function<void()>&)
{
    return content;
}

} // namespace orlo
