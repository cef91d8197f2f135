"""The README's recipe for a directory tree with GNU parallel, run as it
stands on a small tree: the thumbnails land in a mirrored tree, names with
spaces, quotes and newlines included."""
import os
import re
import subprocess

from cli_support import CLI, TempDirTest, read, run, write_png

README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "README.md")


def tree_recipe():
    with open(README, encoding="utf-8") as f:
        text = f.read()
    found = re.search(r"<!-- tree recipe[^\n]*-->\n```sh\n(.*?)```", text, re.S)
    if found is None:
        raise AssertionError("README.md has no tree recipe block")
    return found.group(1)


class TreeRecipeTest(TempDirTest):
    def test_the_recipe_mirrors_the_tree(self):
        sources = ["top.jpg", "2024/May/beach.png", "2024/May/with space.PNG",
                   "2024/it's \"quoted\".jpeg", "odd\nname/deep.png"]
        for index, name in enumerate(sources):
            path = self.path("photos", name)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            write_png(path, 300 + index, 280)
        with open(self.path("photos", "notes.txt"), "w") as f:
            f.write("not selected")
        environment = dict(os.environ, PATH=os.path.dirname(os.path.abspath(CLI)) + ":" +
                           os.environ.get("PATH", ""))
        result = subprocess.run(["bash", "-c", tree_recipe()], cwd=self.dir.name, env=environment,
                                capture_output=True, text=True, check=False)
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        made = sorted(os.path.relpath(os.path.join(root, name), self.path("thumbs"))
                      for root, _, names in os.walk(self.path("thumbs")) for name in names)
        self.assertEqual(made, sorted(os.path.splitext(name)[0] + ".png" for name in sources))
        for name in sources:
            with self.subTest(name=name):
                single = self.path("single.png")
                self.assertEqual(run("square", self.path("photos", name), single, "256").returncode, 0)
                self.assertEqual(read(self.path("thumbs", os.path.splitext(name)[0] + ".png")),
                                 read(single))

    def test_a_file_that_fails_gets_its_line_and_nothing_else_is_printed(self):
        os.makedirs(self.path("photos", "sub"))
        write_png(self.path("photos", "good.png"), 300, 280)
        with open(self.path("photos", "sub", "broken.png"), "w") as f:
            f.write("not a picture")
        environment = dict(os.environ, PATH=os.path.dirname(os.path.abspath(CLI)) + ":" +
                           os.environ.get("PATH", ""))
        result = subprocess.run(["bash", "-c", tree_recipe()], cwd=self.dir.name, env=environment,
                                capture_output=True, text=True, check=False)
        self.assertEqual((result.returncode, result.stderr),
                         (1, "tamsel: cannot decode './sub/broken.png': unknown image type\n"))
        self.assertTrue(os.path.isfile(self.path("thumbs", "good.png")))


if __name__ == "__main__":
    import unittest
    unittest.main()
