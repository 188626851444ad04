// Runs Cedar conformance tests: cedar-conformance DIR...
// Every *.json file under each DIR that holds "requests" is a test; the file
// paths inside it are relative to DIR. Prints one line per mismatching request
// and a closing "N passed, M failed".
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>

#include <boost/json.hpp>

#include "cedar/authorizer.hpp"
#include "cedar/json.hpp"
#include "cedar/parser.hpp"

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

std::set<std::string> string_set(const json::value* v) {
  std::set<std::string> out;
  if (v && v->is_array())
    for (const auto& e : v->get_array())
      if (e.is_string()) out.insert(std::string(e.get_string()));
  return out;
}

std::string join(const std::set<std::string>& s) {
  std::string out = "[";
  for (const auto& x : s) out += (out.size() > 1 ? "," : "") + x;
  return out + "]";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: cedar-conformance DIR...\n";
    return 2;
  }
  long passed = 0, failed = 0;
  for (int a = 1; a < argc; ++a) {
    fs::path dir = argv[a];
    std::vector<fs::path> files;
    for (const auto& de : fs::recursive_directory_iterator(dir))
      if (de.is_regular_file() && de.path().extension() == ".json") files.push_back(de.path());
    std::sort(files.begin(), files.end());
    for (const auto& f : files) {
      json::value test;
      try {
        test = json::parse(read_file(f));
      } catch (const std::exception&) {
        continue;
      }
      if (!test.is_object() || !test.get_object().contains("requests")) continue;
      const json::object& t = test.get_object();
      const json::array& reqs = t.at("requests").as_array();
      std::string setup_error;
      cedar::PolicySet ps;
      cedar::Entities entities;
      try {
        auto ast = cedar::parse_policy_set(read_file(dir / std::string(t.at("policies").as_string())));
        std::size_t i = 0;
        for (auto& p : ast.statements) {
          std::string err;
          if (!ps.add("policy" + std::to_string(i++), std::move(p), err)) throw std::runtime_error(err);
        }
        entities = cedar::entities_from_json(json::parse(read_file(dir / std::string(t.at("entities").as_string()))));
      } catch (const std::exception& e) {
        setup_error = e.what();
      }
      for (const auto& rv : reqs) {
        const json::object& r = rv.as_object();
        std::string desc = r.contains("description") ? std::string(r.at("description").as_string()) : "";
        std::string where = fs::relative(f, dir).string() + ": " + desc;
        if (!setup_error.empty()) {
          std::cout << "FAIL " << where << ": " << setup_error << "\n";
          ++failed;
          continue;
        }
        try {
          cedar::Request req;
          req.principal = std::make_shared<const cedar::EntityUID>(cedar::uid_from_json(r.at("principal")));
          req.action = std::make_shared<const cedar::EntityUID>(cedar::uid_from_json(r.at("action")));
          req.resource = std::make_shared<const cedar::EntityUID>(cedar::uid_from_json(r.at("resource")));
          if (const json::value* c = r.if_contains("context")) req.context = cedar::context_from_json(*c);
          cedar::Response resp = cedar::is_authorized(ps, req, entities);
          std::set<std::string> reason, errors;
          for (auto i : resp.reason) reason.insert(ps.policies()[i].id);
          for (const auto& e : resp.errors) errors.insert(ps.policies()[e.policy].id);
          std::string decision = resp.allow ? "allow" : "deny";
          std::string want_decision(r.at("decision").as_string());
          auto want_reason = string_set(r.if_contains("reason"));
          auto want_errors = string_set(r.if_contains("errors"));
          if (decision != want_decision || reason != want_reason || errors != want_errors) {
            std::cout << "FAIL " << where << ": got " << decision << " reason=" << join(reason)
                      << " errors=" << join(errors) << ", expected " << want_decision << " reason=" << join(want_reason)
                      << " errors=" << join(want_errors);
            for (const auto& e : resp.errors) std::cout << " {" << e.display(ps) << "}";
            std::cout << "\n";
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
  }
  std::cout << passed << " passed, " << failed << " failed\n";
  return failed ? 1 : 0;
}
