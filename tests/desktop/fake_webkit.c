/* Defines a single global integer, zero at start, and no function. */
int vesk_fake_webkit;
