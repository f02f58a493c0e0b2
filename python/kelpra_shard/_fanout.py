"""One call on several shards: sent at once, answers gathered at once.

``fan_out`` sends each shard its call, waits for every answer with one
``ray.get``, and replaces a shard whose actor died (``reload``, within the
call's recovery budget) before sending it the call again. However the call
ends without its answers (an interrupt, an error, a shard that could not be
reloaded), the shards' calls still outstanding are cancelled, so that no
shard goes on working for it: a queued call is dropped and a running one
stops at its next look at the cancellation flag. ``ray`` is the Ray module or
a stand-in with the same few functions.
"""

from __future__ import annotations

from collections.abc import Callable
from typing import Any

from ._recovery import Recovery


def fan_out(ray: Any, actors: list[Any], calls: dict[int, Callable[[Any], Any]],
            reload: Callable[[int], None], recovery: Recovery) -> dict[int, Any]:
    refs: dict[int, Any] = {}
    answers: dict[int, Any] = {}
    try:
        refs = {s: call(actors[s]) for s, call in calls.items()}
        while refs:
            try:
                answers.update(zip(refs, ray.get(list(refs.values()))))
                return answers
            except ray.exceptions.RayActorError:
                pass
            lost = []
            for s, ref in list(refs.items()):
                try:
                    answers[s] = ray.get(ref)
                except ray.exceptions.RayActorError:
                    lost.append(s)
                del refs[s]
            for s in lost:
                recovery.allow(s)
                reload(s)
                refs[s] = calls[s](actors[s])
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
