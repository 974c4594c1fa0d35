// The PathMap service: the host's own table of rules, and beside it one
// map per channel, which the channel's peer replaces with "set", reads
// with "get", and which goes when the channel closes. A rule is a list of
// attributes whose values are JSON texts ("Source", "Destination", ...).
#ifndef TCF_PATHMAP_H
#define TCF_PATHMAP_H

#include "tcf_protocol.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct PathMapRuleAttribute PathMapRuleAttribute;
struct PathMapRuleAttribute {
    PathMapRuleAttribute *next;
    char *name;
    char *value;  // JSON text
};

typedef struct PathMapRule PathMapRule;

#define PATH_MAP_SOURCE "Source"
#define PATH_MAP_DESTINATION "Destination"

// Adds the service's commands ("get", "set") to proto.
void ini_path_map_service(Protocol *proto, BroadcastGroup *bcg);
// Takes over the attribute list (allocated with loc_alloc) and adds a rule
// to the host's own.
PathMapRule *create_path_mapping(PathMapRuleAttribute *attrs);
void delete_path_mapping(PathMapRule *rule);
int path_map_rule_count(void);
PathMapRule *path_map_rule_at(int index);
// The map of channel c, set by its peer (the host's rules apply beside it).
int path_map_channel_rule_count(Channel *c);
PathMapRule *path_map_channel_rule_at(Channel *c, int index);
// The JSON text of an attribute, or NULL.
const char *get_path_map_rule_attribute(PathMapRule *rule, const char *name);
// An attribute's value decoded from its JSON string form (allocated), or NULL.
char *get_path_map_rule_string(PathMapRule *rule, const char *name);

#ifdef __cplusplus
}
#endif

#endif
