"""One call on several actors: sent at once, answers gathered at once.

``fan_out`` sends each call to its actor (``target`` of the call's key, a
shard or a shard's replica), waits for every answer with one ``ray.get``,
and, for a call whose actor died, lets ``lost`` deal with the loss (reload
the actor, or pick another replica; it raises when the call must give up)
before sending the call again to ``target`` of its key. However the call
ends without its answers (an interrupt, an error, a shard that could not be
reloaded), the calls still outstanding are cancelled, so that no shard goes
on working for it: a queued call is dropped and a running one stops at its
next look at the cancellation flag. ``ray`` is the Ray module or a stand-in
with the same few functions.
"""

from __future__ import annotations

from collections.abc import Callable, Hashable
from typing import Any, TypeVar

K = TypeVar("K", bound=Hashable)


def fan_out(ray: Any, calls: dict[K, Callable[[Any], Any]], target: Callable[[K], Any],
            lost: Callable[[K], None]) -> dict[K, Any]:
    refs: dict[K, Any] = {}
    answers: dict[K, Any] = {}
    try:
        refs = {key: call(target(key)) for key, call in calls.items()}
        while refs:
            try:
                answers.update(zip(refs, ray.get(list(refs.values()))))
                return answers
            except ray.exceptions.RayActorError:
                pass
            dead = []
            for key, ref in list(refs.items()):
                try:
                    answers[key] = ray.get(ref)
                except ray.exceptions.RayActorError:
                    dead.append(key)
                del refs[key]
            for key in dead:
                lost(key)
                refs[key] = calls[key](target(key))
        return answers
    except BaseException:
        cancel(ray, list(refs.values()))
        raise


def cancel(ray: Any, refs: list[Any]) -> None:
    for ref in refs:
        try:
            ray.cancel(ref)
        except Exception:  # finished already, or its actor is gone
            pass
