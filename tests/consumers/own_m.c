/* A library of the consumer project's own that happens to be called m, as a project's "m" module
 * might be: linking lowvox's static archive must not pick it up for the mathematics library. */
int consumer_own_m_answer(void);
int consumer_own_m_answer(void) { return 42; }
