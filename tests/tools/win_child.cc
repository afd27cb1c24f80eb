// A child for the Windows process tests. Runs its arguments as steps, in order:
//   out TEXT | err TEXT   write TEXT to standard output / error
//   raw X                 write the bytes "a", 0xff, "b" to standard output
//   env NAME              write NAME's value (or "<unset>") to standard output
//   big N                 write N bytes to standard error
//   touch PATH            create the file PATH
//   sleep MS              wait MS milliseconds
//   exit CODE             end with CODE (decimal, or 0x… hexadecimal)
#include <windows.h>

#include <cstdlib>
#include <string>

namespace {

void write(DWORD which, const std::string& text) {
  DWORD written = 0;
  WriteFile(GetStdHandle(which), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string step = argv[i];
    const std::string arg = argv[i + 1];
    if (step == "out") {
      write(STD_OUTPUT_HANDLE, arg);
    } else if (step == "err") {
      write(STD_ERROR_HANDLE, arg);
    } else if (step == "raw") {
      write(STD_OUTPUT_HANDLE,
            "a\xff"
            "b");
    } else if (step == "env") {
      const char* value = std::getenv(arg.c_str());
      write(STD_OUTPUT_HANDLE, value != nullptr ? value : "<unset>");
    } else if (step == "big") {
      write(STD_ERROR_HANDLE, std::string(std::strtoul(arg.c_str(), nullptr, 10), 'x'));
    } else if (step == "touch") {
      HANDLE f = CreateFileA(arg.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
      if (f != INVALID_HANDLE_VALUE) CloseHandle(f);
    } else if (step == "sleep") {
      Sleep(static_cast<DWORD>(std::strtoul(arg.c_str(), nullptr, 10)));
    } else if (step == "exit") {
      ExitProcess(static_cast<UINT>(std::strtoul(arg.c_str(), nullptr, 0)));
    }
  }
  return 0;
}
