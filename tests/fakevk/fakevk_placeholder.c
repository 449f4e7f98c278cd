/* Defines a single global int, zero at start, without functions. */
int fakevk_placeholder;
