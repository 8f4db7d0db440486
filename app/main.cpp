// Entry point of the desktop program: all logic lives in the library.
namespace zoq::shell {
[[noreturn]] void run();
}

int main() { zoq::shell::run(); }
