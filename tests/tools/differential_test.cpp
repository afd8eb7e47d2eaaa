// SPDX-License-Identifier: Apache-2.0
// The differential test: generated configurations through morvanectl mask,
// morvanectl check --json and the library's reader itself, which must agree
// on every one. The documents mix what hand edits and generators produce:
// swapped, missing and extra attributes, character and entity references,
// markup from internal entities, nested modules, CDATA, comments, DTD default
// attributes, modules of more than 51 files, ISO-8859-1 and UTF-16 encodings,
// and documents cut short. The seed is fixed, so a failure repeats.
#include <gtest/gtest.h>

#include <stdint.h>

#include <string>
#include <vector>

#include "log_control/system_log.h"
#include "morvane.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "tools/json_document.h"
#include "tools/tool_process.h"

namespace morvane::test {
namespace {

// Builds random configuration documents from weighted choices, writes each in turn to one file,
// and compares what three readers make of it. The library runs in this process and its flags,
// status and log lines are the reference; the two tool commands run as processes and their JSON is
// measured against it. A single generator feeds the whole loop, so document i depends on every
// draw before it and cannot be produced alone. Disagreements are collected with the document text
// and reported at the end, after counters confirm that the mix was varied enough.
constexpr uint32_t kSeed = 20261225;
// Each document runs the tool twice; under a device ABI's emulator, where a
// run costs about ten times as much, fewer.
constexpr int kDocuments = sizeof(MORVANE_EMULATOR) > 1 ? 100 : 300;

// A small generator of its own (xorshift), so that the documents are the
// same with every standard library.
class Random {
  public:
    // The seed must not be 0: shifts and exclusive ors of 0 give 0, so each draw would be 0.
    explicit Random(uint32_t seed) : state_(seed) {}
    uint32_t next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return state_;
    }
    // n must be positive, since 0 would divide by zero; callers check for an empty list first. The
    // result lies in 0 to n - 1.
    int below(int n) { return static_cast<int>(next() % static_cast<uint32_t>(n)); }
    // Takes one draw whatever the percentage: 0 is never true, 100 always is.
    bool chance(int percent) { return below(100) < percent; }
    template <typename T, size_t N>
    const T &pick(const T (&items)[N]) {
        // Each entry is equally likely, so the tables below repeat an entry to give it more
        // weight.
        return items[below(static_cast<int>(N))];
    }

  private:
    uint32_t state_;
};

// The order matters: the test casts 0 to 3 to this type and uses the value as an index into its
// counts, with utf8 as 0.
enum class Encoding { utf8, latin1, utf16le, utf16be };

// All methods share one random state, so an added, removed or reordered draw changes everything
// generated after it.
struct Generator {
    Random random;
    std::vector<std::string> entities;  // names of entities with markup, once declared

    std::string file_name() {
        const int row = random.below(HAL_MOD_FILE_COUNT);
        const std::string name = halModFiles[row].file_name;
        switch (random.below(10)) {
            case 0:
                // Keeps 1 to size() characters: a five-character name gives lengths 1 to 5, so the
                // whole name can still come out. An empty name in the table would make below()
                // divide by zero.
                return name.substr(0, 1 + static_cast<size_t>(random.below(static_cast<int>(name.size()))));
            case 1:
                return "nosuch_" + std::to_string(row) + ".c";
            case 2:  // a character reference in place of the dot, where there is one
                return name.find('.') == std::string::npos
                           ? name
                           : name.substr(0, name.find('.')) + "&#46;" + name.substr(name.find('.') + 1);
            case 3:
                return "";
            default:
                return name;
        }
    }

    std::string enable_value() {
        // Four of the ten entries read as "true" once references are resolved, since &#116; is t
        // and &#101; is e; a reader comparing raw text would miss two of them.
        static const char *const kValues[] = {"true", "false", "true",  "false", "TRUE",
                                              "yes",  "1",     "&#116;rue", "", "tru&#101;"};
        return random.pick(kValues);
    }

    // name and log_enable in some order, some missing, some extra.
    std::string attributes(const std::string &first_name, const std::string &first_value,
                           const std::string &second_name, const std::string &second_value) {
        const std::string first = first_name + "=\"" + first_value + "\"";
        const std::string second = second_name + "=\"" + second_value + "\"";
        // Values 6 to 11 reach the default, so half of the elements have both attributes in the
        // usual order.
        switch (random.below(12)) {
            case 0:
                return " " + second + " " + first;  // swapped
            case 1:
                return " " + first;  // second missing (or given by a DTD default)
            case 2:
                return " " + second;
            case 3:
                return " " + first + " " + second + " extra=\"1\"";
            case 4:
                return " extra='x' " + first + " " + second;
            case 5:
                return "";
            default:
                return " " + first + " " + second;
        }
    }

    std::string file_element() {
        return "<file" + attributes("name", file_name(), "log_enable", enable_value()) + "/>";
    }

    std::string module_name() {
        // &#97; is the letter a, so "h&#97;l" must be found as hal, while "HAL" and "hal_extended"
        // test that names are compared whole and with their case.
        static const char *const kNames[] = {"hal", "ryn", "hal", "ryn", "HAL", "hal_extended",
                                             "ryn_service_x", "other", "h&#97;l", ""};
        return random.pick(kNames);
    }

    std::string mode_value() {
        static const char *const kModes[] = {"MOD", "FILE", "FILE", "FILE", "mod", "file", "x", ""};
        return random.pick(kModes);
    }

    std::string filler() {
        switch (random.below(6)) {
            case 0:
                // The element inside the comment, like the one inside the CDATA section below, is
                // not markup; a reader that searched the text for tags would wrongly take it.
                return "<!-- a comment <file name=\"usb.c\" log_enable=\"true\"/> -->";
            case 1:
                return "<![CDATA[<module name=\"hal\" log_mode=\"MOD\"/>]]>";
            case 2:
                return "<other name=\"hal\" log_mode=\"MOD\"/>";
            case 3:
                return "text &amp; more";
            case 4:
                return "<?pi data?>";
            default:
                // The emptiness check also keeps below() from being called with 0. A reference
                // names only entities declared in the same document, as doctype() runs before the
                // body.
                return entities.empty() ? "" : "&" + entities[static_cast<size_t>(random.below(static_cast<int>(entities.size())))] + ";";
        }
    }

    std::string module_element(int depth) {
        std::string text = "<module" + attributes("name", module_name(), "log_mode", mode_value());
        // About one module in twenty gets 52 to 61 children, the others 0 to 7.
        const int children = random.chance(5) ? 52 + random.below(10) : random.below(8);
        if (children == 0 && random.chance(50)) return text + "/>";
        text += ">";
        for (int i = 0; i < children; ++i) {
            // Of 20 values, 13 give a file, 2 a nested module and 5 filler. At depth 2 the nested
            // share goes to filler too, which ends the recursion.
            const int kind = random.below(20);
            text += "\n    ";
            if (kind < 13) {
                text += file_element();
            } else if (kind < 15 && depth < 2) {
                text += module_element(depth + 1);
            } else {
                text += filler();
            }
        }
        return text + "\n  </module>";
    }

    // An internal subset: entities of markup and DTD defaults.
    std::string doctype() {
        // Comes before the early return, or a document without a DOCTYPE could refer to entities
        // of the previous one.
        entities.clear();
        if (!random.chance(40)) return "";
        std::string subset;
        const int count = random.below(3);
        for (int i = 0; i < count; ++i) {
            const std::string name = "e" + std::to_string(i);
            std::string markup = random.chance(50) ? file_element() : module_element(1);
            // The entity value below is delimited by single quotes, so the extra='x' that
            // attributes() may write would end it early.
            for (char &c : markup) {
                if (c == '\'') c = '"';
            }
            subset += "<!ENTITY " + name + " '" + markup + "'>";
            // Added only after its markup is built, so e1 may refer to e0 but no entity can refer
            // to itself, directly or in a circle.
            entities.push_back(name);
        }
        if (random.chance(50)) {
            // Takes effect on file elements that attributes() left without log_enable; a reader
            // that ignores the DTD would see no value there.
            subset += std::string("<!ATTLIST file log_enable CDATA \"") +
                      (random.chance(50) ? "true" : "false") + "\">";
        }
        if (random.chance(30)) {
            subset += std::string("<!ATTLIST module log_mode CDATA \"") +
                      (random.chance(50) ? "MOD" : "FILE") + "\">";
        }
        return "<!DOCTYPE audio_dynamic_log [" + subset + "]>\n";
    }

    std::string document(Encoding encoding) {
        std::string text;
        if (encoding == Encoding::latin1) {
            // The byte e9 followed by an ASCII letter is not valid UTF-8, so a reader that ignores
            // the declared encoding fails here.
            text += "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<!-- r\xe9glages -->\n";
        } else if (encoding != Encoding::utf8) {
            text += "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n";
        } else if (random.chance(50)) {
            text += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
        }
        text += doctype();
        text += "<audio_dynamic_log>";
        const int modules = 1 + random.below(4);
        for (int i = 0; i < modules; ++i) {
            text += "\n  ";
            text += random.chance(10) ? file_element() : random.chance(15) ? filler() : module_element(0);
        }
        text += "\n</audio_dynamic_log>\n";
        // The new length is 0 to size() - 1, so at least one byte goes. Losing just the final
        // newline leaves the document well formed, and length 0 gives an empty file. The cut
        // precedes encoded(), so UTF-16 units are never split.
        if (random.chance(5)) text.resize(static_cast<size_t>(random.below(static_cast<int>(text.size()))));
        return text;
    }
};

std::string encoded(const std::string &text, Encoding encoding) {
    if (encoding != Encoding::utf16le && encoding != Encoding::utf16be) return text;
    // The byte order mark, which tells a reader which of the two UTF-16 orders follows.
    std::string result = encoding == Encoding::utf16le ? "\xff\xfe" : "\xfe\xff";
    for (char c : text) {
        // Widens each byte with a zero byte, which is right for ASCII only: '<' becomes 3c 00 or
        // 00 3c. A non-ASCII character added to the UTF-16 documents would need real conversion.
        result += encoding == Encoding::utf16le ? std::string{c, '\0'} : std::string{'\0', c};
    }
    return result;
}

std::vector<int32_t> flags_of(const nlohmann::json &list) {
    // A row the tool leaves out stays -1 and so cannot pass for a flag that is off. A row beyond
    // the table makes at() throw.
    std::vector<int32_t> flags(HAL_MOD_FILE_COUNT, -1);
    for (const nlohmann::json &flag : list) flags.at(flag["row"].get<size_t>()) = flag["on"].get<bool>() ? 1 : 0;
    return flags;
}

// What the library's reader does with the file, read for hal then ryn.
struct LibraryRead {
    int32_t status[2];
    // Both reads write into this one array, so it ends up holding the combined result that the
    // tool's flags are compared with.
    std::vector<int32_t> flags = std::vector<int32_t>(HAL_MOD_FILE_COUNT, 0);
    std::string mode[2];  // as mask names it
    int error_lines = 0;
};

LibraryRead read_with_library() {
    LibraryRead read;
    LogCapture log;
    const char *const modules[] = {"hal", "ryn"};
    for (int m = 0; m < 2; ++m) {
        // The mode must come from this module's lines alone; error_lines, by contrast, adds up
        // over both reads.
        log.clear();
        read.status[m] = parse_log_xml(modules[m], read.flags.data(), HAL_MOD_FILE_COUNT);
        bool wide = false;
        bool per_file = false;
        for (const LogLine &line : log.lines()) {
            if (line.tag != kTagLogXml) continue;
            read.error_lines += line.priority == kLogError;
            // The mode is inferred from the exact wording of the library's messages, so rewording
            // one there turns the mode into "not in the file" here.
            wide = wide || line.text == "set_log_value: logging module level,do not parse module";
            per_file = per_file || line.text == "set_log_value: logging file level, parse module further";
        }
        read.mode[m] = wide ? "module-wide" : per_file ? "per-file" : "not in the file";
    }
    return read;
}

TEST(DifferentialTest, MaskCheckAndTheLibraryAgreeOnGeneratedDocuments) {
    TempDir dir;
    const std::string path = dir.file("config.xml");
    use_files(path, dir.file("no-dictionary.xml"));
    Generator generator{Random(kSeed), {}};
    std::vector<std::string> disagreements;
    int well_formed = 0;
    int with_entities = 0;
    int by_encoding[4] = {};
    for (int i = 0; i < kDocuments; ++i) {
        const Encoding encoding = static_cast<Encoding>(
            generator.random.chance(70) ? 0 : 1 + generator.random.below(3));
        const std::string text = generator.document(encoding);
        dir.write("config.xml", encoded(text, encoding));
        ++by_encoding[static_cast<int>(encoding)];
        with_entities += text.find("<!ENTITY") != std::string::npos;

        const LibraryRead library = read_with_library();
        const bool library_ok = library.status[0] == 0 && library.status[1] == 0;
        well_formed += library_ok;
        auto disagree = [&](const std::string &what) {
            disagreements.push_back("document " + std::to_string(i) + ": " + what + "\n" + text);
        };

        const ToolRun check = run_tool({"check", "--config", path, "--json"});
        const nlohmann::json report = parse_json_or_discarded(check.out);
        if (report.is_discarded()) {
            disagree("check --json printed no JSON: " + check.err);
        } else {
            if (flags_of(report["flags"]) != library.flags) disagree("check's flags");
            if (report["library_errors"].get<int>() != library.error_lines) {
                disagree("check's library_errors " + report["library_errors"].dump() + " != " +
                         std::to_string(library.error_lines));
            }
            if (report["well_formed"].get<bool>() != library_ok) disagree("check's well_formed");
        }

        const ToolRun mask = run_tool({"mask", "--config", path, "--json"});
        if (!library_ok) {
            if (mask.exit_code != 1) disagree("mask read a file the library fails on");
            continue;
        }
        const nlohmann::json table = parse_json_or_discarded(mask.out);
        if (mask.exit_code != 0 || table.is_discarded()) {
            disagree("mask failed: " + mask.err);
            continue;
        }
        if (flags_of(table["flags"]) != library.flags) disagree("mask's flags");
        for (int m = 0; m < 2; ++m) {
            if (table["modules"][m]["mode"] != library.mode[m]) {
                disagree("mask's mode of module " + std::to_string(m) + ": " +
                         table["modules"][m]["mode"].dump() + " != " + library.mode[m]);
            }
        }
    }
    // The generator must reach what it is for, or the agreement means little.
    EXPECT_GT(well_formed, kDocuments / 2);
    EXPECT_LT(well_formed, kDocuments);
    EXPECT_GT(with_entities, kDocuments / 10);
    for (const int count : by_encoding) EXPECT_GT(count, kDocuments / 50);
    EXPECT_EQ(disagreements.size(), 0u);
    for (size_t i = 0; i < disagreements.size() && i < 5; ++i) ADD_FAILURE() << disagreements[i];
}

}  // namespace
}  // namespace morvane::test
