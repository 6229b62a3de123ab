// A hashing library that lacks the hashing function, for the start-up failure it causes.
extern "C" int not_the_hash_function() {
  return 0;
}
