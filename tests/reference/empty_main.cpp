// The C library's start-up and nothing of a's own: built, linked and started
// as a is, so that what it does before main is what a's start-up may do.
int main() {}
