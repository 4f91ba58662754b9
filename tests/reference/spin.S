/* What a process that spins and does nothing else looks like to the kernel:
   no C library, no start-up, one jump to itself. Linked static with no
   library at all, and named a, so that its name is a's. */
	.text
	.globl	_start
_start:
	jmp	_start

	.section .note.GNU-stack,"",@progbits
