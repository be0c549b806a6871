/* Another module's user pointer, to show that the player functions never
   take a user pointer they did not make for a player record. */
#include <emacs-module.h>
#include <stdlib.h>

int plugin_is_GPL_compatible;

static void foreign_finalize(void *data) { free(data); }

static emacs_value foreign_make(emacs_env *env, ptrdiff_t nargs, emacs_value *args, void *data) {
  (void)nargs; (void)args; (void)data;
  /* Non-zero bytes: read as a player record, they would look "live". */
  unsigned char *block = malloc(4096);
  for (int i = 0; i < 4096; i++)
    block[i] = 0x41;
  return env->make_user_ptr(env, foreign_finalize, block);
}

int emacs_module_init(struct emacs_runtime *runtime) {
  emacs_env *env = runtime->get_environment(runtime);
  emacs_value fn = env->make_function(env, 0, 0, foreign_make, "", NULL);
  emacs_value args[] = {env->intern(env, "vopa-test-foreign-user-ptr"), fn};
  env->funcall(env, env->intern(env, "defalias"), 2, args);
  return 0;
}
