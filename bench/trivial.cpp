// The floor for starting a program: a C++ program that does nothing, built and linked as dovel is.
int main() { return 0; }
