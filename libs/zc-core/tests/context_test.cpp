/*
 * Checks how a project's prompt settings and documents become the context in force at a given
 * moment, and how the types involved are read and written. An override is applied to a base
 * prompt, the first phase combines that result with the project's usable documents, and `phase_at`
 * picks a phase by time. `base_prompt` and `doc` build the sample data, and `failure` turns a
 * reading error into text for the tables. Reading comes in an object form and an array form, which
 * differ in what may be left out.
 */
#include <gtest/gtest.h>

#include "zc_core/context.hpp"

namespace {

using namespace zc_core;
using namespace zc_core::context;

// Every field is filled, so a field that an override loses or wrongly replaces shows up in a
// comparison. Each call builds a new object, which lets a test compare its own copy with an
// untouched one.
config::LiveSummary base_prompt() {
  config::LiveSummary s;
  s.sections = {"Decisions", "Risks"};
  s.instructions = "Be brief";
  s.glossary = {"ACME", "QBR", "OKR"};
  s.focus = {{"pricing", {"price", "cost"}}, {"hiring", {}}};
  return s;
}

// The hash decides the rest: with one the document is "ready" without an error, without one it is
// "unavailable" and "unreadable". An empty string still counts as a hash, as `doc("c", "")` uses
// below.
ContextDocument doc(std::string id, std::optional<std::string> hash) {
  return ContextDocument{id, id + ".pdf", "/docs/" + id + ".pdf",
                         hash ? "ready" : "unavailable", hash ? std::nullopt : std::optional<std::string>("unreadable"),
                         hash};
}

// Catches reading errors only; any other exception leaves the helper and fails the test. "(read)"
// means success, so the tables can list accepted and refused texts together.
template <class Fn>
std::string failure(Fn&& fn) {
  try {
    fn();
  } catch (const json::ReadError& e) {
    return e.what();
  }
  return "(read)";
}

TEST(PromptOverride, AbsentFieldsKeepTheBasePresentOnesReplaceIt) {
  const auto base = base_prompt();
  PromptOverride none;
  // Unset fields are written as null rather than left out.
  EXPECT_EQ(json::to_compact(none),
            R"({"instructions":null,"sections":null,"glossary":null,"focus":null})");
  EXPECT_EQ(none.apply(base), base);

  PromptOverride empty_glossary;
  // An empty list is a value of its own: it replaces the base glossary with nothing, while an
  // unset field would keep the three terms.
  empty_glossary.glossary = std::vector<std::string>{};
  auto applied = empty_glossary.apply(base);
  EXPECT_TRUE(applied.glossary.empty());
  EXPECT_EQ(applied.sections, base.sections);
  EXPECT_EQ(applied.instructions, base.instructions);
  EXPECT_EQ(applied.focus, base.focus);

  PromptOverride some;
  // The same holds for text: "" overrides "Be brief".
  some.instructions = "";
  // Lists are replaced whole, not merged, so the two focus points of the base give way to this
  // single one.
  some.focus = std::vector<config::FocusPoint>{{"only", {}}};
  applied = some.apply(base);
  EXPECT_EQ(applied.instructions, "");
  ASSERT_EQ(applied.focus.size(), 1u);
  EXPECT_EQ(applied.focus[0].description, "only");
  EXPECT_EQ(base, base_prompt());  // the base is untouched
}

TEST(PromptOverride, Reading) {
  // Holding the override in a field makes its errors carry a path, here the `p:` before the
  // message.
  struct Holder {
    PromptOverride p;
    static constexpr auto json_fields() { return std::tuple{json::field("p", &Holder::p)}; }
  };
  EXPECT_EQ(json::read<Holder>(R"({"p":{}})").p, PromptOverride{});
  EXPECT_FALSE(json::read<Holder>(R"({"p":{"sections":null}})").p.sections);
  EXPECT_EQ(json::read<Holder>(R"({"p":{"sections":[],"x":1}})").p.sections,
            std::vector<std::string>{});
  // In array form the first element is `instructions`, and later ones may be left out. The project
  // types below are stricter about length.
  EXPECT_EQ(json::read<Holder>(R"({"p":["i"]})").p.instructions, "i");
  EXPECT_EQ(failure([] { json::read<Holder>(R"({"p":{"sections":[],"sections":[]}})"); }),
            "p: duplicate field `sections`");
}

TEST(ContextProject, FormsAndStrictReading) {
  ContextProject p{"01p", "Sales", 3, {}, {"/docs"}, {doc("a", "h1"), doc("b", std::nullopt)}};
  p.prompt.instructions = "Focus";
  std::string compact;
  p.serialize(compact);
  // `rfind` from position 0 can match only at the start, so this tests a prefix: compact text
  // keeps the order of the fields.
  EXPECT_EQ(compact.rfind(R"({"id":"01p","name":"Sales","revision":3,"prompt":{"instructions":"Focus",)", 0), 0u);
  EXPECT_EQ(ContextProject::deserialize(compact), p);
  // The generic value sorts its keys, so this also shows that a project can be read with its keys
  // in another order.
  EXPECT_EQ(ContextProject::deserialize(json::to_value(p).dump()), p);
  EXPECT_EQ(p.to_value().begin().key(), "documents");
  EXPECT_EQ(json::to_compact(p.documents[0]),
            R"({"id":"a","name":"a.pdf","path":"/docs/a.pdf","status":"ready","error":null,"hash":"h1"})");

  // Unknown keys are ignored, and a document may lack `error` and `hash` but not `status`. A
  // revision of 1.0 is refused although it is a whole number, and the array form needs all six
  // elements. Text after the document is an error: the object ends at column 74, a space follows,
  // and the second brace is at column 76.
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"id":"i","name":"n","revision":1,"sources":[],"documents":[]})", "missing field `prompt`"},
      {R"({"id":"i","name":"n","revision":1,"prompt":{},"sources":[],"documents":[],"extra":[1]})", "(read)"},
      {R"({"id":"i","name":"n","revision":1.0,"prompt":{},"sources":[],"documents":[]})",
       "revision: invalid type: float, expected a signed 64-bit integer"},
      {R"({"id":"i","name":"n","revision":1,"prompt":{},"sources":[],"documents":[{"id":"d","name":"n","path":"p","status":"s"}]})",
       "(read)"},
      {R"({"id":"i","name":"n","revision":1,"prompt":{},"sources":[],"documents":[{"id":"d","name":"n","path":"p"}]})",
       "documents[0]: missing field `status`"},
      {R"(["i","n",1,{},[]])", "invalid length 5, expected 6 elements"},
      {R"(["i","n",1,{},[],[]])", "(read)"},
      {R"({"id":"i","name":"n","revision":1,"prompt":{},"sources":[],"documents":[]} {})",
       "syntax error at line 1, column 76: unexpected '{'; expected end of input"},
      {"not json", "syntax error at line 1, column 2: invalid literal"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(failure([&] { ContextProject::deserialize(c.text); }), c.error) << c.text;
  // Uses the case at index 3, the document without `error` and `hash`, so a row inserted before it
  // would change what is tested here. Both fields read as unset and are written back as null.
  auto d = ContextProject::deserialize(cases[3].text).documents.at(0);
  EXPECT_FALSE(d.error);
  EXPECT_FALSE(d.hash);
  EXPECT_EQ(json::to_compact(d), R"({"id":"d","name":"n","path":"p","status":"s","error":null,"hash":null})");
}

TEST(ContextProjectInput, DefaultsAndRefusals) {
  auto in = ContextProjectInput::deserialize(json::parse(R"({"name":"N","id":null})"));
  EXPECT_FALSE(in.id);
  EXPECT_FALSE(in.expected_revision);
  EXPECT_EQ(in.prompt, PromptOverride{});
  EXPECT_TRUE(in.sources.empty());
  // `sources` and `prompt` may be missing but not null, whereas null is fine for `id`. The array
  // form has no defaults for missing elements and needs all five.
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"name":null})", "name: invalid type: null, expected a string"},
      {R"({"name":"n","sources":null})", "sources: invalid type: null, expected an array"},
      {R"({"name":"n","prompt":null})", "prompt: invalid type: null, expected an object"},
      {R"({})", "missing field `name`"},
      {R"([null,"n",{},[]])", "invalid length 4, expected 5 elements"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(failure([&] { ContextProjectInput::deserialize(json::parse(c.text)); }), c.error);
  auto arr = ContextProjectInput::deserialize(json::parse(R"(["p1","n",{},["/a"],4])"));
  EXPECT_EQ(arr.id, "p1");
  EXPECT_EQ(arr.expected_revision, 4);
}

TEST(ContextPhase, InitialWithoutAndWithAProject) {
  // Without a project the first phase starts at 0 with revision 1, takes the base prompt unchanged
  // and has no documents.
  auto first = ContextPhase::initial(base_prompt(), std::nullopt);
  EXPECT_EQ(first.start_ms, 0);
  EXPECT_EQ(first.revision, 1);
  EXPECT_FALSE(first.project_id || first.project_revision || first.project_name);
  EXPECT_EQ(first.prompt, base_prompt());
  EXPECT_TRUE(first.documents.empty() && first.available_documents.empty());

  ContextPhase bare = ContextPhase::initial({}, std::nullopt);
  EXPECT_EQ(json::to_compact(bare),
            R"({"start_ms":0,"revision":1,"project_id":null,"project_revision":null,)"
            R"("project_name":null,"prompt":{"sections":[],"instructions":"","glossary":[],"focus":[]},)"
            R"("project_prompt":{"instructions":null,"sections":null,"glossary":null,"focus":null},)"
            R"("overrides":{"instructions":null,"sections":null,"glossary":null,"focus":null},)"
            R"("documents":[],"available_documents":[]})");
  EXPECT_EQ(bare.to_value().begin().key(), "available_documents");

  // Three kinds of document: one with a hash, one without, and one whose hash is present but
  // empty.
  ContextProject p{"p1", "Proj", 7, {}, {"/x"}, {doc("a", "h"), doc("b", std::nullopt), doc("c", "")}};
  p.prompt.instructions = "Project rules";
  auto phase = ContextPhase::initial(base_prompt(), p);
  EXPECT_EQ(phase.project_id, "p1");
  EXPECT_EQ(phase.project_revision, 7);
  EXPECT_EQ(phase.project_name, "Proj");
  // The effective prompt is the base with the project's override on top: only the instructions
  // change, while sections and focus stay those of the base.
  EXPECT_EQ(phase.prompt.instructions, "Project rules");
  EXPECT_EQ(phase.prompt.sections, base_prompt().sections);
  EXPECT_EQ(phase.prompt.focus, base_prompt().focus);
  // The project's override is also kept unmerged, apart from the phase's own `overrides`, which
  // start out empty.
  EXPECT_EQ(phase.project_prompt, p.prompt);
  EXPECT_EQ(phase.overrides, PromptOverride{});
  // All three documents stay available, but only those with a hash are selected: `a` and `c`, not
  // `b`. The asserts stop the test before it would index into a list that is too short.
  ASSERT_EQ(phase.available_documents.size(), 3u);
  ASSERT_EQ(phase.documents.size(), 2u);
  EXPECT_EQ(phase.documents[0].id, "a");
  EXPECT_EQ(phase.documents[1].id, "c");

  std::string text;
  phase.serialize(text);
  EXPECT_EQ(ContextPhase::deserialize(text), phase);
}

TEST(ContextPhase, Reading) {
  const std::string full = json::to_compact(ContextPhase::initial({}, std::nullopt));
  nlohmann::ordered_json v = json::parse(full);
  // These three may be missing altogether, as in a phase without a project.
  for (const char* key : {"project_id", "project_revision", "project_name"}) v.erase(key);
  EXPECT_NO_THROW(ContextPhase::deserialize(v.dump()));
  v.erase("overrides");
  EXPECT_EQ(failure([&] { ContextPhase::deserialize(v.dump()); }), "missing field `overrides`");
  // With several keys gone the error names `prompt`, not the `overrides` removed earlier, so a
  // message depends on what else is missing.
  v.erase("prompt");
  v.erase("documents");
  EXPECT_EQ(failure([&] { ContextPhase::deserialize(v.dump()); }), "missing field `prompt`");
  EXPECT_EQ(failure([&] { ContextPhase::deserialize(R"([0,1,null,null,null,{},{},{},[]])"); }),
            "invalid length 9, expected 10 elements");
  EXPECT_NO_THROW(ContextPhase::deserialize(R"([0,1,null,null,null,{},{},{},[],[]])"));
}

TEST(ContextEdit, Reading) {
  // Only `expected_revision` is required; the optional fields read as unset from null and from a
  // missing key alike.
  auto e = ContextEdit::deserialize(json::parse(R"({"expected_revision":2,"start_ms":null,"x":1})"));
  EXPECT_EQ(e.expected_revision, 2);
  EXPECT_FALSE(e.start_ms || e.project_id || e.overrides || e.document_ids || e.sources);
  EXPECT_FALSE(e.use_latest);
  EXPECT_EQ(failure([] { ContextEdit::deserialize(json::parse("{}")); }),
            "missing field `expected_revision`");
  // `use_latest` is a plain flag that defaults to false, so it may be left out but not be null.
  EXPECT_EQ(failure([] {
              ContextEdit::deserialize(json::parse(R"({"expected_revision":1,"use_latest":null})"));
            }),
            "use_latest: invalid type: null, expected a boolean");
  // Array form: the first six elements must be there even when null, and only the final
  // `use_latest` may be dropped.
  EXPECT_EQ(failure([] { ContextEdit::deserialize(json::parse(R"([1,null,null,null,null])")); }),
            "invalid length 5, expected 6 to 7 elements");
  EXPECT_TRUE(
      ContextEdit::deserialize(json::parse(R"([1,5,"p",{},["d"],[],true])")).use_latest);
  EXPECT_FALSE(ContextEdit::deserialize(json::parse(R"([1,5,"p",{},["d"],[]])")).use_latest);
}

TEST(PhaseAt, FindsThePhaseInForce) {
  auto phases_at = [](std::vector<std::int64_t> starts) {
    std::vector<ContextPhase> phases;
    for (std::size_t i = 0; i < starts.size(); ++i) {
      ContextPhase p;
      p.start_ms = starts[i];
      // The revision stores the position in the list, so a test can tell which phase was returned
      // even when two have the same start.
      p.revision = static_cast<std::int64_t>(i);
      phases.push_back(p);
    }
    return phases;
  };
  EXPECT_EQ(phase_at({}, 5), nullptr);
  // The expected phase is the last one whose start is not after the time, so 60000 already belongs
  // to the phase starting there and 59999 does not. Of two phases with equal starts the later
  // wins: at 7000 the list {0, 5000, 5000, 9000} gives index 2. A time before the first start
  // still gives the first phase.
  const struct {
    std::vector<std::int64_t> starts;
    std::int64_t time;
    std::int64_t index;
  } cases[] = {
      {{0, 60000}, 59999, 0}, {{0, 60000}, 60000, 1},        {{0, 60000}, 90000, 1},
      {{5000, 60000}, 0, 0},  {{5000, 60000}, -1, 0},        {{0, 5000, 5000, 9000}, 7000, 2},
      {{0}, INT64_MIN, 0},    {{0, 5000, 5000, 9000}, 9000, 3},
  };
  for (const auto& c : cases) {
    auto phases = phases_at(c.starts);
    // Only an empty list gives a null pointer, and no case here has one, so the result can be used
    // directly.
    EXPECT_EQ(phase_at(phases, c.time)->revision, c.index) << c.time;
  }
}

}  // namespace
