// The translation unit that precompiled headers are made from (see cmake/orvane.cmake); the
// test programs' donor is an executable, so it needs a main of its own.
int main() { return 0; }
