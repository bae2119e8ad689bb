/*
 * Hands EDID bytes to the edid-decode program in a temporary file and returns the text it prints.
 * EdidConformityFindings flattens the text of a check run into lines of section, block and
 * finding, and CtaEdidConformity builds an expected list in the same form. The two can be compared
 * as vectors, so spelling and order must agree on both sides.
 */
#include "tests/support/edid_decode.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace testing_support {

namespace {

std::string Run(const std::vector<uint8_t>& edid, const std::string& options) {
  char path[] = "/tmp/qel-edid-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) return {};
  // After a short write the decoder is not run, so it cannot judge a truncated EDID; the result
  // stays empty.
  const bool written = ::write(fd, edid.data(), edid.size()) == static_cast<ssize_t>(edid.size());
  ::close(fd);
  std::string out;
  if (written) {
    // The path follows options directly, so options that are not empty must end with a space.
    FILE* f = ::popen(("edid-decode " + options + std::string(path) + " 2>&1").c_str(), "r");
    if (f) {
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
      ::pclose(f);
    }
  }
  ::unlink(path);
  return out;
}

}  // namespace

std::string DecodeWithEdidDecode(const std::vector<uint8_t>& edid) { return Run(edid, ""); }

std::vector<std::string> EdidConformityFindings(const std::vector<uint8_t>& edid) {
  const std::string out = Run(edid, "--check ");
  std::vector<std::string> findings;
  bool inFindings = false;
  std::string section, block;
  size_t start = 0;
  for (size_t nl; start < out.size(); start = nl + 1) {
    nl = out.find('\n', start);
    // A last line without a newline runs to the end of the text; start then becomes size + 1 and
    // the loop ends.
    if (nl == std::string::npos) nl = out.size();
    std::string line = out.substr(start, nl - start);
    if (line == "Warnings:" || line == "Failures:") {
      inFindings = true;
      section = line.substr(0, line.size() - 1);
      // A finding must not carry over the block name of the section before.
      block.clear();
      continue;
    }
    if (line.rfind("EDID conformity:", 0) == 0) {
      findings.push_back(line);
      inFindings = false;
      continue;
    }
    if (!inFindings || line.empty()) continue;
    // Indentation tells headers from findings: "Failures:", then "Block 0, Base EDID:", then an
    // indented "Bad sum" give "Failures Block 0, Base EDID: Bad sum".
    const size_t first = line.find_first_not_of(' ');
    if (first == 0) {
      block = line;  // "Block 1, CTA-861 Extension Block:", for the findings below it
      continue;
    }
    findings.push_back(section + " " + block + " " + line.substr(first));
  }
  return findings;
}

std::vector<std::string> CtaEdidConformity(const std::vector<std::string>& baseWarnings,
                                           const std::vector<std::string>& baseFailures,
                                           const std::vector<std::string>& lastFailures) {
  // The space at the end is the one the parser puts between block and finding.
  const std::string cta = "Block 1, CTA-861 Extension Block: ";
  std::vector<std::string> all;
  for (const auto& w : baseWarnings) all.push_back("Warnings Block 0, Base EDID: " + w);
  all.push_back("Warnings " + cta + "IT Video Formats are overscanned by default, but normally this should be underscanned.");
  all.push_back("Warnings " + cta +
                "Video Data Block: For improved preferred timing interoperability, set 'Native detailed modes' to 1.");
  for (const auto& f : baseFailures) all.push_back("Failures Block 0, Base EDID: " + f);
  all.push_back("Failures " + cta +
                "Vendor-Specific Data Block (HDMI), OUI 00-0C-03: The HDMI Specification requires EDID 1.3 instead of 1.4.");
  all.push_back("Failures " + cta +
                "Required 640x480p60 timings are missing in the established timings and the SVD list (VIC 1).");
  all.push_back("Failures " + cta + "Missing VCDB, needed for Set Selectable RGB Quantization to avoid interop issues.");
  for (const auto& f : lastFailures) all.push_back("Failures " + f);
  all.push_back("EDID conformity: FAIL");
  return all;
}

}  // namespace testing_support
