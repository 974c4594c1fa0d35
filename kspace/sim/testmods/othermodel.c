/* A hardware model built for another version of the model interface (or,
 * with OTHERMODEL_VERSION undefined, one that states none): boardsim must
 * refuse it at "model" rather than call it. */
#include <ksim/model.h>
#include <string.h>

#ifdef OTHERMODEL_VERSION
__attribute__((visibility("default"))) const uint32_t sim_model_interface = OTHERMODEL_VERSION;
#endif

__attribute__((visibility("default"))) int sim_model_init(const char *args, struct sim_model_reply *reply)
{
    memset(reply, 0, sizeof(*reply));
    return 0;
}
