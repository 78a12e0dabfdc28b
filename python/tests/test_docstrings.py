import importlib
import importlib.resources
import inspect
import pkgutil
import pydoc

import korvel


def _public_modules():
    yield korvel
    for info in pkgutil.iter_modules(korvel.__path__):
        if not info.name.startswith("_"):
            yield importlib.import_module(f"korvel.{info.name}")


def _undocumented():
    """Every public module, function, class, method and property without a docstring."""
    missing, seen = [], set()
    for module in _public_modules():
        if not (module.__doc__ or "").strip():
            missing.append(module.__name__)
        for name in getattr(module, "__all__", []):
            value = getattr(module, name)
            if id(value) in seen or not (inspect.isclass(value) or callable(value)):
                continue
            seen.add(id(value))
            where = f"{module.__name__}.{name}"
            if not (inspect.getdoc(value) or "").strip():
                missing.append(where)
            if not inspect.isclass(value) or not value.__module__.startswith("korvel"):
                continue
            for attribute, member in vars(value).items():
                if attribute.startswith("_") or not (
                        inspect.isfunction(member) or isinstance(member, (property, classmethod,
                                                                          staticmethod))
                        or type(member).__name__ == "cached_property"):
                    continue
                target = member.__func__ if isinstance(member, (classmethod, staticmethod)) else member
                if not (getattr(target, "__doc__", None) or "").strip():
                    missing.append(f"{where}.{attribute}")
    return missing


def test_every_public_name_has_a_docstring():
    assert _undocumented() == []


def test_help_on_the_analyzer_shows_what_each_method_does():
    page = pydoc.render_doc(korvel.Analyzer, renderer=pydoc.plaintext)
    assert not [line for line in page.splitlines() if line.strip(" |").startswith("#")]
    text = inspect.getdoc(korvel.Analyzer.read)
    assert ":raises ShortReply:" in text and "partial" in text
    assert "32,750" in inspect.getdoc(korvel.Analyzer.vcc_monitor)
    assert korvel.Analyzer.__init__.__annotations__  # type hints, with py.typed shipped beside
    assert (importlib.resources.files("korvel") / "py.typed").is_file()
