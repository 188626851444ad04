// Checks validation verdicts: cedar-validation-conformance DIR...
// Every *.json file under each DIR that holds "shouldValidate" is a test; its
// "policies" and "schema" paths are relative to DIR. The policies are
// validated in strict mode against the schema and the verdict compared with
// "shouldValidate". Prints one line per mismatch and a closing
// "N passed, M failed".
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "cedar/validate.hpp"

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: cedar-validation-conformance DIR...\n";
    return 2;
  }
  long passed = 0, failed = 0;
  for (int a = 1; a < argc; ++a) {
    fs::path dir = argv[a];
    std::vector<fs::path> files;
    try {
      for (const auto& de : fs::recursive_directory_iterator(dir))
        if (de.is_regular_file() && de.path().extension() == ".json") files.push_back(de.path());
    } catch (const std::exception& e) {
      std::cout << "FAIL " << dir.string() << ": " << e.what() << "\n";
      ++failed;
      continue;
    }
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      json::value test;
      try {
        test = json::parse(read_file(f));
      } catch (const std::exception&) {
        continue;
      }
      if (!test.is_object() || !test.get_object().contains("shouldValidate")) continue;
      const json::object& t = test.get_object();
      std::string where = fs::relative(f, dir).string();
      try {
        bool want = t.at("shouldValidate").as_bool();
        std::string result = cedar::validate_with_schema(read_file(dir / std::string(t.at("policies").as_string())),
                                                         read_file(dir / std::string(t.at("schema").as_string())));
        bool got = result.empty();
        if (got != want) {
          std::cout << "FAIL " << where << ": expected " << (want ? "valid" : "invalid") << ", got "
                    << (got ? "valid" : "invalid: " + result) << "\n";
          ++failed;
        } else {
          ++passed;
        }
      } catch (const std::exception& e) {
        std::cout << "FAIL " << where << ": " << e.what() << "\n";
        ++failed;
      }
    }
  }
  std::cout << passed << " passed, " << failed << " failed\n";
  return failed ? 1 : 0;
}
