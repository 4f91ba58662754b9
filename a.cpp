// Holds one processor busy until a signal ends the process.
//
// A side-effect-free loop may be assumed to terminate, and Clang deletes one
// at -O1 and above; an empty volatile asm emits no instruction but is a side
// effect to GCC and Clang alike, so the loop stays.
int main()
{
    for (;;)
        asm volatile("");
}
