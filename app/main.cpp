// Entry point of the desktop program: all logic lives in the library.
namespace zoq {
[[noreturn]] void run();
}

int main() { zoq::run(); }
