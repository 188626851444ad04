// Reads one authorization request JSON on stdin and prints the result JSON.
// With --lines, reads one request per line and prints one result per line.
// An input error prints "error: <message>" (exit status 1 without --lines).
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>

#include "cedar/authorize_request.hpp"

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  if (argc > 1 && std::strcmp(argv[1], "--lines") == 0) {
    std::string line;
    while (std::getline(std::cin, line)) {
      try {
        std::cout << cedar::authorize_request(line) << '\n';
      } catch (const cedar::RequestError& e) {
        std::cout << "error: " << e.what() << '\n';
      }
      std::cout.flush();
    }
    return 0;
  }
  std::string in((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  try {
    std::cout << cedar::authorize_request(in) << '\n';
  } catch (const cedar::RequestError& e) {
    std::cout << "error: " << e.what() << '\n';
    return 1;
  }
  return 0;
}
