// Reference-document extraction: a generated 300-page PDF through PdfText beside pdftotext on the
// same file, read_document of a 200-page PDF with the process's peak memory, and a DOCX whose
// document.xml is 5 MB beside docx2txt and unzip -p.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "generated_text.hpp"
#include "zc_insight/context_documents/extraction.hpp"
#include "zc_insight/context_documents/pdf_text.hpp"
#include "zc_test/documents.hpp"

namespace {

using namespace zc_insight::context_documents;
using Clock = std::chrono::steady_clock;

// Pages of about 50 lines of 90 characters.
std::vector<std::string> pages_of_text(std::size_t pages) {
  // The seed is fixed, so the generator gives the same sequence on every run and timings can be
  // compared between runs.
  std::mt19937_64 rng(5);
  const auto vocabulary = make_vocabulary_of(rng);
  std::vector<std::string> out;
  for (std::size_t p = 0; p < pages; ++p) {
    std::string page;
    // Each line is cut to at most 90 characters plus a newline, so a page holds at most 50 * 91 =
    // 4,550 bytes.
    for (int line = 0; line < 50; ++line)
      page += make_sentence(vocabulary, rng, 14).substr(0, 90) + "\n";
    out.push_back(std::move(page));
  }
  return out;
}

// Created on the first call and kept until the process exits, so benchmarks that need the same
// input share one generated copy.
const zc_test::TempDir& files() {
  static const zc_test::TempDir dir;
  return dir;
}

std::filesystem::path pdf_of(std::size_t pages) {
  const auto path = files().path() / ("pages-" + std::to_string(pages) + ".pdf");
  // The page count is in the name, so both 300-page benchmarks read the same pages-300.pdf and
  // only the first caller pays for generating it. Callers ask for the path before their timed
  // loop.
  if (!std::filesystem::exists(path))
    files().write(path.filename(), zc_test::make_pdf(pages_of_text(pages)));
  return path;
}

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Times the wall clock from starting the shell to the command's exit, so process start-up is part
// of the figure. Benchmarks that use it must be registered with UseManualTime, or the times set
// here are not the ones reported. A non-zero exit status marks the benchmark as failed.
void run_command(benchmark::State& state, const std::string& command) {
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (std::system(command.c_str()) != 0) state.SkipWithError(command.c_str());
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
}

void BM_PdfText300Pages(benchmark::State& state) {
  // The file is in memory before timing starts, so this side pays for no disk read or process
  // start, while the pdftotext run includes both.
  const std::string bytes = read_all(pdf_of(300));
  std::size_t text = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto pdf = PdfText::open(bytes);
    // Reset in each iteration so that the counter shows the text of one pass, not the sum of five.
    // A page that yields no text adds 0.
    text = 0;
    for (int i = 0; i < pdf->page_count(); ++i) text += pdf->page_text(i).value_or("").size();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  state.counters["text_bytes"] = static_cast<double>(text);
}
void BM_Pdftotext300Pages(benchmark::State& state) {
  run_command(state, "pdftotext '" + pdf_of(300).string() + "' /dev/null");
}
BENCHMARK(BM_PdfText300Pages)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Pdftotext300Pages)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ReadDocumentPdf200Pages(benchmark::State& state) {
  const auto path = pdf_of(200);
  for (auto _ : state) benchmark::DoNotOptimize(read_document(path, std::nullopt));
  // ru_maxrss is the high-water mark of the whole process life, so it also covers generating the
  // PDF and any benchmark run earlier. Linux reports it in KiB: 102,400 becomes 100 MiB.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  state.counters["file_KiB"] = static_cast<double>(std::filesystem::file_size(path)) / 1024.0;
}
BENCHMARK(BM_ReadDocumentPdf200Pages)->Unit(benchmark::kMillisecond)->Iterations(5);

std::filesystem::path docx_5mb() {
  const auto path = files().path() / "big.docx";
  if (std::filesystem::exists(path)) return path;
  std::mt19937_64 rng(6);
  const auto vocabulary = make_vocabulary_of(rng);
  std::string body;
  // Stops at the first length of 4,998,000 bytes or more, so the body overshoots that by less than
  // one paragraph. Most of each paragraph is markup, and the &amp;amp; gives the extractor an
  // entity to decode.
  while (body.size() < 5'000'000 - 2000)
    body +=
        "<w:p w:rsidR=\"00A1B2C3\" w:rsidRDefault=\"00A1B2C3\"><w:pPr><w:pStyle w:val=\"Normal\"/>"
        "<w:spacing w:after=\"160\" w:line=\"259\" w:lineRule=\"auto\"/></w:pPr>"
        "<w:r w:rsidRPr=\"00D4E5F6\"><w:rPr><w:rFonts w:ascii=\"Calibri\" w:hAnsi=\"Calibri\" "
        "w:cs=\"Calibri\"/><w:sz w:val=\"22\"/><w:szCs w:val=\"22\"/><w:lang w:val=\"en-US\"/>"
        "</w:rPr><w:t xml:space=\"preserve\">" +
        make_sentence(vocabulary, rng, 8) + " &amp; more</w:t></w:r></w:p>";
  files().write("big.docx", zc_test::make_docx(body));
  return path;
}

void BM_ReadDocumentDocx5MB(benchmark::State& state) {
  const auto path = docx_5mb();
  std::size_t text = 0;
  // Only the first page's text is counted; at(0) throws if the document comes back without pages.
  for (auto _ : state) text = read_document(path, std::nullopt).pages.at(0).text.size();
  state.counters["docx_KiB"] = static_cast<double>(std::filesystem::file_size(path)) / 1024.0;
  state.counters["text_bytes"] = static_cast<double>(text);
}
void BM_Docx2txt5MB(benchmark::State& state) {
  run_command(state, "docx2txt < '" + docx_5mb().string() + "' > /dev/null");
}
// Unpacks the XML without extracting text from it, which gives a baseline for the decompression
// share of the other two.
void BM_UnzipP5MB(benchmark::State& state) {
  run_command(state, "unzip -p '" + docx_5mb().string() + "' word/document.xml > /dev/null");
}
BENCHMARK(BM_ReadDocumentDocx5MB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Docx2txt5MB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_UnzipP5MB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
