"""An in-process stand-in for the few Ray functions kelpra_shard's sharded
indexes use, so that their logic runs without a cluster: actors are plain
objects called at once; a killed actor answers every call with an actor
error; refs hold a value or an error."""

import threading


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
        try:
            return Ref(getattr(self.actor.body, self.name)(*args))
        except Exception as error:
            return Ref(error=error)


class Actor:
    def __init__(self, ray, body, number):
        self.ray, self.body, self.number, self.dead = ray, body, number, False

    def __getattr__(self, name):
        return Method(self, name)


class Remote:
    def __init__(self, ray, cls, options=None):
        self.ray, self.cls, self.options_given = ray, cls, options or {}

    def options(self, **options):
        return Remote(self.ray, self.cls, options)

    def remote(self, *args):
        self.ray.placed.append(self.options_given)
        actor = Actor(self.ray, self.cls(*args), len(self.ray.actors))
        self.ray.actors.append(actor)
        return actor


class StandIn:
    exceptions = exceptions

    def __init__(self, cpus=4):
        self.cpus = cpus
        self.actors, self.placed, self.calls, self.cancelled = [], [], [], []
        self.before_call = None
        self.lock = threading.Lock()

    def remote(self, cls):
        return Remote(self, cls)

    def put(self, value):
        return value

    def get(self, refs, timeout=None):
        if isinstance(refs, Ref):
            if refs.error is not None:
                raise refs.error
            return refs.value
        return [self.get(ref) for ref in refs]

    def wait(self, refs, timeout=None):
        return refs, []

    def cancel(self, ref):
        self.cancelled.append(ref)

    def kill(self, actor, no_restart=True):
        actor.dead = True

    def cluster_resources(self):
        return {"CPU": self.cpus}
