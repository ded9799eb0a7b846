/*
 * Forwards a speaker view's compact text and value form to the shared JSON functions.
 */
#include "zc_core/speaker_view.hpp"

namespace zc_core {

void SpeakerView::serialize(std::string& out) const { json::write_compact(out, *this); }
nlohmann::json SpeakerView::to_value() const { return json::to_value(*this); }

}  // namespace zc_core
