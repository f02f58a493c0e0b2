"""An in-process stand-in for the few Ray functions kelpra_shard's sharded
indexes use, so that their logic runs without a cluster: actors are plain
objects called at once, tasks are functions called at once; a killed actor
answers every call with an actor error (and its sockets close); refs hold a value or an error, and
the refs given as a call's own arguments are read before the call, as Ray
does."""

import threading
from types import SimpleNamespace


class RayActorError(Exception):
    pass


class GetTimeoutError(Exception):
    pass


class exceptions:
    RayActorError = RayActorError
    GetTimeoutError = GetTimeoutError


class Ref:
    def __init__(self, value=None, error=None):
        self.value, self.error = value, error


def resolved(args):
    return [StandIn.get(None, a) if isinstance(a, Ref) else a for a in args]


def answer(call, args, returns=1):
    try:
        value = call(*resolved(args))
    except Exception as error:
        return Ref(error=error) if returns == 1 else [Ref(error=error)] * returns
    return Ref(value) if returns == 1 else [Ref(v) for v in value]


class Method:
    def __init__(self, actor, name):
        self.actor, self.name = actor, name

    def remote(self, *args):
        ray = self.actor.ray
        ray.calls.append((self.actor.number, self.name))
        if ray.before_call is not None:
            ray.before_call(self.actor, self.name)
        if self.actor.dead:
            return Ref(error=RayActorError(f"actor {self.actor.number} died"))
        return answer(getattr(self.actor.body, self.name), args)


class Actor:
    def __init__(self, ray, body, number):
        self.ray, self.body, self.number, self._dead = ray, body, number, False

    @property
    def dead(self):
        return self._dead

    @dead.setter
    def dead(self, dead):
        # A dead actor's process is gone, and with it any socket it listened on.
        self._dead = dead
        lane = getattr(self.body, "lane", None)
        if dead and lane is not None:
            lane.close()

    def __getattr__(self, name):
        return Method(self, name)


class Remote:
    def __init__(self, ray, cls, options=None):
        self.ray, self.cls, self.options_given = ray, cls, options or {}

    def options(self, **options):
        return Remote(self.ray, self.cls, options)

    def remote(self, *args):
        if not isinstance(self.cls, type):  # a task
            self.ray.tasks.append((self.cls.__name__, self.options_given))
            return answer(self.cls, args, self.options_given.get("num_returns", 1))
        self.ray.placed.append(self.options_given)
        actor = Actor(self.ray, self.cls(*resolved(args)), len(self.ray.actors))
        self.ray.actors.append(actor)
        return actor


class Group:
    def __init__(self, bundles, strategy):
        self.bundles, self.strategy, self.removed = bundles, strategy, False

    def ready(self):
        return Ref(True)


class StandIn:
    exceptions = exceptions
    ObjectRef = Ref

    def __init__(self, cpus=4):
        self.cpus = cpus
        self.actors, self.placed, self.calls, self.cancelled, self.tasks, self.groups = [], [], [], [], [], []
        self.before_call = None
        self.lock = threading.Lock()
        self.util = SimpleNamespace(
            placement_group=self.placement_group, remove_placement_group=self.remove_placement_group,
            scheduling_strategies=SimpleNamespace(PlacementGroupSchedulingStrategy=lambda **kw: ("group", kw)))

    def remote(self, cls):
        return Remote(self, cls)

    def put(self, value):
        return value

    def get(self, refs, timeout=None):
        if isinstance(refs, Ref):
            if refs.error is not None:
                raise refs.error
            return refs.value
        return [StandIn.get(self, ref) for ref in refs]

    def wait(self, refs, num_returns=1, timeout=None):
        return refs, []

    def cancel(self, ref):
        self.cancelled.append(ref)

    def kill(self, actor, no_restart=True):
        actor.dead = True

    def cluster_resources(self):
        return {"CPU": self.cpus}

    def placement_group(self, bundles, strategy):
        self.groups.append(Group(bundles, strategy))
        return self.groups[-1]

    def remove_placement_group(self, group):
        group.removed = True
